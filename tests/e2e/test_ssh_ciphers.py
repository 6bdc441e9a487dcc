"""Each cipher the program offers, alone on OpenSSH's sshd: a copy each way
through the tunnel arrives whole, through renewals of the keys, and sshd's
log names the cipher, MAC and key exchange agreed, the exchange a strict
one. With sshd's own defaults the program's first choice wins. Needs root
and openssh-server, like the other sshd tests."""

import os
import re

import pytest

from .conftest import BUILD, E2E_PORT, Program
from .real_sshd import RealSshd, unavailable
from .support import digest
from .test_ssh_backend import fronting

SSHD_PORT = E2E_PORT + 2

AEAD = "<implicit>"  # what sshd logs as the MAC of a cipher that authenticates itself


@pytest.fixture(scope="module", autouse=True)
def needs_sshd():
    reason = unavailable()
    if reason:
        pytest.skip(reason)


def agreed(log):
    """Every cipher and MAC (per direction) and key exchange that sshd logs
    as agreed over the connections of the log, how many exchanges there were
    and how many connections began with a strict one."""
    ciphers = set(re.findall(r"kex: (client->server|server->client) cipher: (\S+) MAC: (\S+)", log))
    exchanges = re.findall(r"kex: algorithm: (\S+)", log)
    return ciphers, set(exchanges), len(exchanges), log.count("will use strict KEX ordering")


@pytest.mark.parametrize("offered, cipher, mac", [
    ("", "aes128-gcm@openssh.com", AEAD),  # sshd's defaults
    ("Ciphers aes128-gcm@openssh.com", "aes128-gcm@openssh.com", AEAD),
    ("Ciphers aes256-gcm@openssh.com", "aes256-gcm@openssh.com", AEAD),
    ("Ciphers chacha20-poly1305@openssh.com", "chacha20-poly1305@openssh.com", AEAD),
    ("Ciphers aes128-ctr", "aes128-ctr", "hmac-sha2-256-etm@openssh.com"),
    ("Ciphers aes256-ctr", "aes256-ctr", "hmac-sha2-256-etm@openssh.com"),
    # A MAC over the plain text, as an older server may want it.
    ("Ciphers aes128-ctr\nMACs hmac-sha2-256", "aes128-ctr", "hmac-sha2-256"),
])
def test_copies_round_trip_with_each_cipher(offered, cipher, mac, tmp_path):
    # An odd size, so the last packet of each way is a short one; sshd
    # renews the keys every MiB, so each copy goes on under new keys.
    source = tmp_path / "source.bin"
    source.write_bytes(os.urandom(3 * 1024 * 1024 + 17))
    extra = offered + "\nRekeyLimit 1M\n"
    with RealSshd(SSHD_PORT, extra_config=extra, log_level="DEBUG3") as sshd:
        service = fronting(E2E_PORT, SSHD_PORT)
        probed = len(sshd.log_text())  # the service's own look at sshd's host key comes first
        name = f"cipher-{os.getpid()}.bin"
        try:
            program = Program(BUILD / "tarnwick-e2e", tmp_path / "login")
            up = program.run("scp", str(source), ":" + name, timeout=120)
            assert up.returncode == 0, up.stderr.decode(errors="replace") + sshd.log_text()
            down = program.run("scp", ":" + name, str(tmp_path / "back.bin"), timeout=120)
            assert down.returncode == 0, down.stderr.decode(errors="replace")
            assert digest(sshd.home / name) == digest(source) == digest(tmp_path / "back.bin")
            ciphers, kex, exchanges, strict = agreed(sshd.log_text()[probed:])
        finally:
            (sshd.home / name).unlink(missing_ok=True)
            service.stop()
    assert ciphers == {("client->server", cipher, mac), ("server->client", cipher, mac)}
    assert kex == {"curve25519-sha256"}
    assert strict == 2  # one connection a copy
    assert exchanges > 2
