"""The one machine of the reference service, its working folder and the
lease that lends it to one account at a time."""

from __future__ import annotations

import asyncio
import os
import secrets
import socket
from dataclasses import dataclass
from datetime import datetime, timedelta, timezone
from typing import Callable, Optional

from accounts import Account


# The machine's own programs (`shaders`, the help text's example), first on
# the PATH of every run and SSH command.
PROGRAMS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bin")


def command_env(folder: str, **extra: str) -> dict:
    """The service's environment with the machine's programs on the PATH and
    the machine's folder as HOME, so that what a program keeps in its home
    (caches, configuration, `pip install --user`) stays on the machine."""
    env = dict(os.environ, **extra)
    env["HOME"] = folder
    env["PATH"] = PROGRAMS + os.pathsep + env.get("PATH", os.defpath)
    return env


class MachineBusy(Exception):
    """Another account holds the machine."""


@dataclass(eq=False)
class Lease:
    id: str
    account: Account
    expires_at: datetime

    def to_json(self, machine_id: str) -> dict:
        return {"id": self.id, "machine": machine_id,
                "expires_at": self.expires_at.strftime("%Y-%m-%dT%H:%M:%SZ")}


class Machine:
    def __init__(self, folder: str, lease_seconds: float, on_end: Callable[[Lease], None]):
        self.id = "tw_" + secrets.token_hex(8)
        self.folder = folder
        self.lease_seconds = lease_seconds
        self.device = f"reference machine ({socket.gethostname()}, no GPU)"
        self._on_end = on_end  # stops what the lease's holder left running
        self._lease: Optional[Lease] = None
        self._timer: Optional[asyncio.TimerHandle] = None

    def current_lease(self) -> Optional[Lease]:
        """The lease in force; one whose time has run out has ended."""
        if self._lease and self._lease.expires_at <= datetime.now(timezone.utc):
            self._end()
        return self._lease

    def lease_of(self, account: Account) -> Optional[Lease]:
        lease = self.current_lease()
        return lease if lease and lease.account is account else None

    def take(self, account: Account) -> Lease:
        """The account's lease, new unless it already holds one."""
        lease = self.current_lease()
        if lease and lease.account is account:
            return lease
        if lease:
            raise MachineBusy()
        now = datetime.now(timezone.utc)
        expires = now.replace(microsecond=0) + timedelta(seconds=self.lease_seconds)
        self._lease = Lease("lease_" + secrets.token_hex(12), account, expires)
        self._timer = asyncio.get_running_loop().call_later((expires - now).total_seconds(), self._end)
        account.machine = self.id
        return self._lease

    def release(self, account: Account, lease_id: object) -> bool:
        """Ends the account's lease when `lease_id` names it."""
        lease = self.lease_of(account)
        if lease is None or lease.id != lease_id:
            return False
        self._end()
        return True

    def _end(self) -> None:
        ended, self._lease = self._lease, None
        if self._timer:
            self._timer.cancel()
            self._timer = None
        if ended:
            self._on_end(ended)


def readings() -> dict:
    """Figures measured on this computer at the moment of asking."""
    values: dict = {"load_1m": round(os.getloadavg()[0], 2)}
    try:
        with open("/proc/meminfo", encoding="ascii") as info:
            for line in info:
                if line.startswith("MemAvailable:"):
                    values["mem_available_mib"] = round(int(line.split()[1]) / 1024, 1)
                    break
    except OSError:
        pass
    values["measured_at"] = datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    return values
