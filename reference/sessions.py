"""What an SSH session runs on the machine: a command or a shell, with pipes
or in a pseudo-terminal, started in the machine's folder."""

from __future__ import annotations

import asyncio
import os
import pwd
import signal
from typing import Optional

import asyncssh

import terminal
from machine import command_env

BLOCK = 256 * 1024
PTY_DRAIN_WAIT = 1.0  # seconds to collect terminal output once the shell has ended
END_OF_INPUT_POLL = 0.05  # seconds between looks at a terminal whose input has ended
# Once a session's client is gone, its programs get this long to end after the
# end of their input, then this long after SIGHUP, before they are killed.
INPUT_END_GRACE = 1.0
HANG_UP_GRACE = 2.0
GONE_POLL = 0.05  # seconds between looks at what is left of a session


def login_shell() -> str:
    try:
        shell = pwd.getpwuid(os.getuid()).pw_shell
    except KeyError:
        shell = ""
    return shell if shell and os.access(shell, os.X_OK) else "/bin/bash"


def signal_number(name: str) -> Optional[int]:
    try:
        return signal.Signals["SIG" + name]
    except KeyError:
        return None


def session_groups(sid: int) -> set[int]:
    """The process groups of the POSIX session `sid`, zombies aside: a
    program's own session holds what it started, a shell's jobs included."""
    groups = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as stat:
                # pid (comm) state ppid pgrp session ...; comm may hold anything but ")".
                state, _, group, session = stat.read().rpartition(b")")[2].split()[:4]
        except (OSError, ValueError):
            continue
        if int(session) == sid and state != b"Z":
            groups.add(int(group))
    return groups


def signal_session(sid: int, sig: int) -> None:
    for group in session_groups(sid):
        try:
            os.killpg(group, sig)
        except (ProcessLookupError, PermissionError):
            pass


async def session_ended(sid: int, wait: float) -> bool:
    """Whether nothing of the session is left, looking for `wait` seconds at most."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + wait
    while session_groups(sid):
        if loop.time() >= deadline:
            return False
        await asyncio.sleep(GONE_POLL)
    return True


class StartFailed(Exception):
    """The session's program could not be started; the text says why."""


class Session:
    """One program of an SSH session and the copying of its streams."""

    def __init__(self, process: asyncssh.SSHServerProcess, folder: str, children: set):
        self.process = process
        self.folder = folder
        self.children = children
        self.child: Optional[asyncio.subprocess.Process] = None
        self._master = -1  # the terminal's controlling side, in a terminal session
        self._slave = -1  # its program's side, held open while the program runs
        command = process.command
        self.argv = [login_shell()] if command is None else ["/bin/bash", "-c", command]
        self.env = command_env(folder)
        term = process.get_terminal_type()
        if term:
            self.env["TERM"] = term

    async def serve(self) -> None:
        run = self._in_terminal() if self.process.get_terminal_type() else self._with_pipes()
        work = asyncio.ensure_future(run)
        work.add_done_callback(lambda task: task.cancelled() or task.exception())
        closed = asyncio.ensure_future(self.process.wait_closed())
        reported = False
        try:
            await asyncio.wait({work, closed}, return_when=asyncio.FIRST_COMPLETED)
            if work.done():
                self._report(work.result())
                reported = True
        except StartFailed as failure:
            self.process.stderr.write(f"{failure}\r\n".encode())
            self.process.exit(127)
        except (BrokenPipeError, ConnectionError, asyncssh.Error):
            pass  # the client went away
        finally:
            work.cancel()
            closed.cancel()
            if self.child:
                if not reported:
                    await self._hang_up()
                self.children.discard(self.child)

    async def _hang_up(self) -> None:
        """Ends what the session started once its client has gone before the
        program ended. The end of its input comes first, so that a script
        ends its own way (an upload then fails its size check and its EXIT
        trap removes the partial file, even one made before the trap was
        set); a terminal is closed by the cancelled copying, which hangs it
        up. Then SIGHUP, then SIGKILL for whatever is left."""
        sid = self.child.pid
        try:
            if self.child.stdin:
                self.child.stdin.close()
            if await session_ended(sid, INPUT_END_GRACE):
                return
            signal_session(sid, signal.SIGHUP)
            await session_ended(sid, HANG_UP_GRACE)
        finally:
            signal_session(sid, signal.SIGKILL)

    def signal(self, sig: int) -> None:
        if self.child and self.child.returncode is None:
            try:
                os.killpg(self.child.pid, sig)
            except (ProcessLookupError, PermissionError):
                pass

    async def _start(self, **streams) -> None:
        try:
            self.child = await asyncio.create_subprocess_exec(
                *self.argv, cwd=self.folder, env=self.env, start_new_session=True, **streams)
        except OSError as e:
            raise StartFailed(f"cannot start {self.argv[0]}: {e.strerror}") from None
        self.children.add(self.child)

    async def _with_pipes(self) -> int:
        pipe = asyncio.subprocess.PIPE
        await self._start(stdin=pipe, stdout=pipe, stderr=pipe)
        feeding = asyncio.ensure_future(self._feed(self._to_pipe))
        try:
            await asyncio.gather(self._copy(self.child.stdout.read, self.process.stdout),
                                 self._copy(self.child.stderr.read, self.process.stderr))
            return await self.child.wait()
        finally:
            feeding.cancel()

    async def _in_terminal(self) -> int:
        master, slave = os.openpty()
        self._master, self._slave = master, slave
        try:
            terminal.set_size(slave, *self.process.get_terminal_size())
            terminal.apply_modes(slave, self.process.term_modes)
            await self._start(stdin=slave, stdout=slave, stderr=slave, preexec_fn=terminal.take_terminal)
            os.set_blocking(master, False)
            output = asyncio.ensure_future(self._copy(lambda size: terminal.read_fd(master, BLOCK), self.process.stdout))
            feeding = asyncio.ensure_future(self._feed(self._to_terminal))
            try:
                status = await self.child.wait()
                self._close_slave()
                # The rest of the output is read until the terminal's last user closes it.
                await asyncio.wait({output}, timeout=PTY_DRAIN_WAIT)
                return status
            finally:
                output.cancel()
                feeding.cancel()
        finally:
            self._close_slave()
            os.close(master)

    def _close_slave(self) -> None:
        if self._slave >= 0:
            os.close(self._slave)
            self._slave = -1

    async def _copy(self, read, writer) -> None:
        while data := await read(BLOCK):
            writer.write(data)
            await writer.drain()

    async def _feed(self, deliver) -> None:
        """Hands the client's input, its signals and window changes to the program."""
        while True:
            try:
                data = await self.process.stdin.read(BLOCK)
            except (BrokenPipeError, ConnectionError, asyncssh.Error):
                return  # the client went away; serve() notices it too
            except asyncssh.TerminalSizeChanged as change:
                if self.process.get_terminal_type():
                    terminal.set_size(self._master, change.width, change.height, change.pixwidth, change.pixheight)
                continue
            except asyncssh.SignalReceived as received:
                number = signal_number(received.signal)
                if number:
                    self.signal(number)
                continue
            except asyncssh.BreakReceived:
                continue
            if not await deliver(data) or not data:
                return

    async def _to_pipe(self, data: bytes) -> bool:
        stdin = self.child.stdin
        if not data:
            stdin.close()
            return False
        if stdin.is_closing():
            return True  # the program closed its input: the rest is read and dropped
        try:
            stdin.write(data)
            await stdin.drain()
        except (BrokenPipeError, ConnectionResetError):
            stdin.close()
        return True

    async def _to_terminal(self, data: bytes) -> bool:
        try:
            if data:
                await terminal.write_fd(self._master, data)
            else:
                await self._end_terminal_input()
        except OSError:
            return False
        return True

    async def _end_terminal_input(self) -> None:
        """A terminal has no end of input, only its end-of-file character,
        which works on an empty line of the reader it reaches. So once the
        typed input has been read, the character is sent whenever the
        terminal changes between line mode and character mode (a line
        editor waiting is in character mode)."""
        sent_in: Optional[bool] = None
        while self._slave >= 0:
            line_mode, waiting, end_of_file = terminal.input_state(self._slave)
            if not waiting and line_mode != sent_in:
                await terminal.write_fd(self._master, end_of_file)
                sent_in = line_mode
            await asyncio.sleep(END_OF_INPUT_POLL)

    def _report(self, returncode: int) -> None:
        if returncode < 0:
            try:
                name = signal.Signals(-returncode).name.removeprefix("SIG")
            except ValueError:
                name = str(-returncode)
            self.process.exit_with_signal(name)
        else:
            self.process.exit(returncode)
