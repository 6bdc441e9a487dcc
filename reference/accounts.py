"""Logins: approval codes, the claims that turn an approved code into a
token, and the accounts those tokens name. Everything lives in memory, so a
restart of the service forgets every token."""

from __future__ import annotations

import hashlib
import re
import secrets
import time
from dataclasses import dataclass
from typing import TYPE_CHECKING, Optional

if TYPE_CHECKING:
    from runs import Run

PROOF = re.compile(r"[0-9a-f]{64}")
CODE = re.compile(r"[0-9a-f]{16}")
APPROVAL_LIFETIME = 600.0  # seconds an approved code waits for its claim


def approval_code(proof: str) -> str:
    """The short code shown in the browser: the first 8 bytes of SHA-256
    over the proof's 64 hex characters, in lower-case hex."""
    return hashlib.sha256(proof.encode("ascii")).digest()[:8].hex()


def token_key(token: str) -> bytes:
    """Tokens are looked up by their digest, so the table holds no token."""
    return hashlib.sha256(token.encode("utf-8", "surrogateescape")).digest()


@dataclass(eq=False)
class Account:
    number: int
    machine: str = ""  # machine ID once the account has leased one
    run: Optional["Run"] = None  # most recent run


class Accounts:
    def __init__(self, approve_all: bool = False):
        self.approve_all = approve_all
        self._approved: dict[str, float] = {}  # code -> monotonic time of approval
        self._by_token: dict[bytes, Account] = {}
        self._count = 0

    def approve(self, code: str) -> None:
        self._forget_stale()
        self._approved[code] = time.monotonic()

    def claim(self, proof: str) -> Optional[tuple[str, Account]]:
        """A new token and its account once the proof's code is approved,
        else None. An approval is spent by the claim that uses it."""
        self._forget_stale()
        if not self.approve_all and self._approved.pop(approval_code(proof), None) is None:
            return None
        return self._new_account()

    def find(self, token: str) -> Optional[Account]:
        if not token:
            return None
        return self._by_token.get(token_key(token))

    def all(self) -> list[Account]:
        return list(self._by_token.values())

    def _new_account(self) -> tuple[str, Account]:
        self._count += 1
        token = "ref.agent." + secrets.token_urlsafe(32)
        account = Account(self._count)
        self._by_token[token_key(token)] = account
        return token, account

    def _forget_stale(self) -> None:
        oldest = time.monotonic() - APPROVAL_LIFETIME
        for code in [c for c, t in self._approved.items() if t < oldest]:
            del self._approved[code]
