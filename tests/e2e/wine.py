"""The Windows program of the Windows test build (the windows-amd64 preset),
run under wine: where it is, why it cannot run here, and a Program that
starts it through scripts/wine-run.sh with Windows paths in its settings.

It runs in the wine prefix that the build's CTest uses (`wine` in the build
folder), so that the prefix, which takes some 700 MB, is made once."""

import os
import shutil
from pathlib import Path

from .conftest import ROOT, Program

WINDOWS_BUILD = Path(os.environ.get("TARNWICK_WINDOWS_BUILD", ROOT / "build-windows"))
PROGRAM = WINDOWS_BUILD / "tarnwick-e2e.exe"
PREFIX = WINDOWS_BUILD / "wine"
WINE_RUN = ROOT / "scripts" / "wine-run.sh"


def unavailable():
    """Why the Windows program cannot run here, or None when it can."""
    if shutil.which("wine") is None:
        return "wine is not installed (Debian package wine)"
    if not PROGRAM.exists():
        return f"no Windows test build: {PROGRAM} is missing (cmake --preset windows-amd64, then cmake --build build-windows)"
    return None


def windows_path(path):
    """The name under which a Windows program in the prefix sees a file of
    this computer: its absolute path on drive Z:, which wine gives to the
    root folder. A relative path keeps its words, with backslashes."""
    text = str(path)
    if text.startswith("/"):
        text = "Z:" + os.path.abspath(text)
    return text.replace("/", "\\")


def wine_command(*argv):
    """The command line that runs a Windows program of the prefix."""
    return [str(WINE_RUN), str(PREFIX), *map(str, argv)]


class WineProgram(Program):
    """A Windows program under wine with a private login folder, whose
    TARNWICK_HOME it is given as a Windows path."""

    def __init__(self, path, home):
        super().__init__(path, home, wine_command())

    def env(self, **extra):
        env = super().env(**extra)
        if "TARNWICK_HOME" in env:
            env["TARNWICK_HOME"] = windows_path(env["TARNWICK_HOME"])
        # Any other setting has wine's own notes on standard error.
        env["WINEDEBUG"] = "-all"
        return env
