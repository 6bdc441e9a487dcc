"""Pseudo-terminals: modes and size from an SSH terminal request, and
non-blocking reads and writes of the controlling side."""

from __future__ import annotations

import asyncio
import errno
import fcntl
import os
import struct
import termios

# Terminal mode opcodes of the SSH protocol and the termios names they set.
MODE_NAMES = {
    1: "VINTR", 2: "VQUIT", 3: "VERASE", 4: "VKILL", 5: "VEOF", 6: "VEOL", 7: "VEOL2", 8: "VSTART",
    9: "VSTOP", 10: "VSUSP", 12: "VREPRINT", 13: "VWERASE", 14: "VLNEXT", 18: "VDISCARD",
    30: "IGNPAR", 31: "PARMRK", 32: "INPCK", 33: "ISTRIP", 34: "INLCR", 35: "IGNCR", 36: "ICRNL",
    37: "IUCLC", 38: "IXON", 39: "IXANY", 40: "IXOFF", 41: "IMAXBEL", 42: "IUTF8",
    50: "ISIG", 51: "ICANON", 52: "XCASE", 53: "ECHO", 54: "ECHOE", 55: "ECHOK", 56: "ECHONL",
    57: "NOFLSH", 58: "TOSTOP", 59: "IEXTEN", 60: "ECHOCTL", 61: "ECHOKE", 62: "PENDIN",
    70: "OPOST", 71: "OLCUC", 72: "ONLCR", 73: "OCRNL", 74: "ONOCR", 75: "ONLRET",
    92: "PARENB", 93: "PARODD",
}

MISSING_CONSTANTS = {"IUTF8": 0o40000}  # Linux's value; Python's termios lacks it


def mode_field(opcode: int) -> int:
    """Index in a termios attribute list: cc, then iflag, lflag, oflag and
    cflag, by the opcode ranges of the protocol."""
    for limit, field in ((30, 6), (50, 0), (70, 3), (90, 1)):
        if opcode < limit:
            return field
    return 2


def apply_modes(fd: int, modes: dict[int, int]) -> None:
    attrs = termios.tcgetattr(fd)
    for opcode, value in modes.items():
        name = MODE_NAMES.get(opcode, "")
        constant = getattr(termios, name, MISSING_CONSTANTS.get(name))
        if constant is None:
            continue
        field = mode_field(opcode)
        if field == 6:
            attrs[6][constant] = bytes([value if value < 255 else 0])
        elif value:
            attrs[field] |= constant
        else:
            attrs[field] &= ~constant
    termios.tcsetattr(fd, termios.TCSANOW, attrs)


def set_size(fd: int, width: int, height: int, pixwidth: int, pixheight: int) -> None:
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", height, width, pixwidth, pixheight))


def take_terminal() -> None:
    """Runs in the new child: its terminal (standard input) becomes the
    controlling terminal of its new session."""
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


def input_state(fd: int) -> tuple[bool, int, bytes]:
    """Whether the terminal is in line mode, how many typed bytes wait to be
    read, and its end-of-file character."""
    attrs = termios.tcgetattr(fd)
    waiting = struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]
    return bool(attrs[3] & termios.ICANON), waiting, attrs[6][termios.VEOF]


async def read_fd(fd: int, size: int) -> bytes:
    """One block from a non-blocking descriptor; b"" at its end (a terminal
    whose other side is closed reports EIO)."""
    loop = asyncio.get_running_loop()
    while True:
        try:
            return os.read(fd, size)
        except BlockingIOError:
            pass
        except OSError as e:
            if e.errno == errno.EIO:
                return b""
            raise
        await wait_fd(loop.add_reader, loop.remove_reader, fd)


async def write_fd(fd: int, data: bytes) -> None:
    loop = asyncio.get_running_loop()
    view = memoryview(data)
    while view:
        try:
            view = view[os.write(fd, view):]
        except BlockingIOError:
            await wait_fd(loop.add_writer, loop.remove_writer, fd)


async def wait_fd(add, remove, fd: int) -> None:
    ready = asyncio.get_running_loop().create_future()
    add(fd, lambda: ready.done() or ready.set_result(None))
    try:
        await ready
    finally:
        remove(fd)
