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
