"""The one machine of the reference service, its working folder and the
lease that lends it to one account at a time."""

from __future__ import annotations

import os
import secrets
import socket
from dataclasses import dataclass
from datetime import datetime, timedelta, timezone
from typing import Optional

from accounts import Account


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
    def __init__(self, folder: str, lease_seconds: float):
        self.id = "tw_" + secrets.token_hex(8)
        self.folder = folder
        self.lease_seconds = lease_seconds
        self.device = f"reference machine ({socket.gethostname()}, no GPU)"
        self._lease: Optional[Lease] = None

    def current_lease(self) -> Optional[Lease]:
        """The lease in force; one whose time has run out has ended."""
        if self._lease and self._lease.expires_at <= datetime.now(timezone.utc):
            self._lease = None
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
        expires = datetime.now(timezone.utc).replace(microsecond=0) + timedelta(seconds=self.lease_seconds)
        self._lease = Lease("lease_" + secrets.token_hex(12), account, expires)
        account.machine = self.id
        return self._lease

    def release(self, account: Account, lease_id: object) -> Optional[Lease]:
        """Ends the account's lease when `lease_id` names it; None otherwise."""
        lease = self.lease_of(account)
        if lease is None or lease.id != lease_id:
            return None
        self._lease = None
        return lease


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
