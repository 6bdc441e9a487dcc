"""The sftp subsystem of the machine's SSH server."""

from __future__ import annotations

import os

import asyncssh


class MachineSftp(asyncssh.SFTPServer):
    """sftp rooted in the machine's folder: it is "/" to the client, its
    first directory too, and no path leads above it, so a copy reaches only
    the machine's files. (A symbolic link already in the folder leads where
    it points, as it does for the machine's shell.)"""

    def __init__(self, chan, folder: str):
        super().__init__(chan, chroot=os.fsencode(folder))

    def exit(self) -> None:
        # The end of the session, reported as an sftp-server program's would
        # be: OpenSSH's scp, which copies by sftp, fails a session that ends
        # without an exit status.
        self.channel.exit(0)
