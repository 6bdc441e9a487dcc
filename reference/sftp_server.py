"""The sftp subsystem of the machine's SSH server."""

from __future__ import annotations

import os
import posixpath

import asyncssh


class MachineSftp(asyncssh.SFTPServer):
    """sftp as on an ordinary host whose home is the machine's folder:
    relative paths start there (so does the client's first directory), and
    absolute ones reach the whole file system, as a shell's do."""

    def __init__(self, chan, folder: str):
        super().__init__(chan)
        self._folder = os.fsencode(folder)

    def map_path(self, path: bytes) -> bytes:
        return posixpath.join(self._folder, path)

    def exit(self) -> None:
        # The end of the session, reported as an sftp-server program's would
        # be: OpenSSH's scp, which copies by sftp, fails a session that ends
        # without an exit status.
        self.channel.exit(0)
