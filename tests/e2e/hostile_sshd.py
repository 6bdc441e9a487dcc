"""A small SSH server that misbehaves on request, for the end-to-end tests of
the program's SSH transport: it stands behind the reference service's
--ssh-backend in place of a real sshd.

It speaks just enough of the protocol for the program: curve25519-sha256
with an ed25519 host key and strict key exchange; aes128-gcm and aes256-gcm,
chacha20-poly1305, aes128-ctr and aes256-ctr with hmac-sha2-256-etm or
hmac-sha2-256; "none" authentication for any user; one session channel whose
pty-req, env, shell and exec requests are accepted. A command's run sends
"ran COMMAND\\n", its exit status, its end and the channel's close: at once,
or once its input has ended (see "sink").

Each connection reads the script file at its start (none there: the plain
behaviour above). The script is a JSON object:

    {"banner": TEXT,                  its identification string (default: its own
                                      name; "SSH-2.0-OpenSSH_9.2" gets the channel
                                      open behind the userauth request)
     "cipher": NAME, "mac": NAME,     the only ones offered (default: all)
     "cipher_out": NAME,              the only one for the server's direction
     "status": N,                     the command's exit status (default 0)
     "sink": true,                    the command reads its input to the end first
     "burst": true,                   the packets of the actions up to one that waits
                                      go out in one write
     "at": POINT, "do": [ACTION...]}  what to do instead of the plain step

POINT is one of: "newkeys" (right after the first key exchange, before the
service request is answered), "userauth" (the userauth request, unanswered),
"open" (the channel open, unconfirmed),
"pty-req", "shell", "exec" (that request, unanswered), "run" (once the
command was started, instead of its output). The actions run in order;
after the last one the connection goes silent (reads and drops everything)
unless an action says otherwise:

    ["data", TEXT]                    channel data, as the command's output
    ["extended", TYPE, TEXT]          extended data of that type (1: standard error)
    ["exit-status"], ["eof"], ["channel-close"]
                                      that message of the channel, the script's
                                      status in the first
    ["end"]                           the three, as a command's run ends
    ["packet", KIND, {FIELD: VALUE}]  one packet, KIND "ignore", "newkeys",
        "ext-info", "data" (channel data "leak?\\n"), "number-0" (message
        number 0, which no message has), "userauth-failure" (only
        "publickey" may continue) or "open-confirmation" (of the channel
        open, which may not have come yet), with fields changed:
        "length" (the length field; the body sent is that long, up to 64 KiB,
        and its tag or MAC is valid), "padding" (the padding length field),
        "bad_tag" (true: the tag or MAC has one bit flipped)
    ["garbage", N]                    N random bytes
    ["ignore-every", SECONDS]         an IGNORE message every SECONDS, for good
    ["rekey-other-key"]               a key renewal signed by another host key,
                                      then the plain run
    ["close"]                         the TCP connection closed (after 0.3 s)
    ["run"]                           the plain step from here on (at "run",
                                      the command's output and exit)

    /usr/bin/python3 -m tests.e2e.hostile_sshd --port P --script FILE --key-file OUT

(from the repository's top folder, as the tests start it).
"""

import argparse
import base64
import hashlib
import hmac
import json
import os
import select
import shutil
import socket
import socketserver
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.poly1305 import Poly1305

from .support import stop_process, wait_for_port, wait_port_free

BANNER = b"SSH-2.0-HostileTestServer_1.0"
KEX = ["curve25519-sha256", "curve25519-sha256@libssh.org"]
STRICT_CLIENT, STRICT_SERVER = "kex-strict-c-v00@openssh.com", "kex-strict-s-v00@openssh.com"
CIPHERS = {  # name: (key length, IV length)
    "aes128-gcm@openssh.com": (16, 12), "aes256-gcm@openssh.com": (32, 12),
    "chacha20-poly1305@openssh.com": (64, 0),
    "aes128-ctr": (16, 16), "aes256-ctr": (32, 16),
}
MACS = ["hmac-sha2-256-etm@openssh.com", "hmac-sha2-256"]
BODY_CAP = 64 * 1024  # the longest body sent behind a chosen length field
WINDOW = 64 * 1024 * 1024

# Message numbers.
DISCONNECT, IGNORE, UNIMPLEMENTED, DEBUG, SERVICE_REQUEST, SERVICE_ACCEPT, EXT_INFO = 1, 2, 3, 4, 5, 6, 7
KEXINIT, NEWKEYS, ECDH_INIT, ECDH_REPLY = 20, 21, 30, 31
USERAUTH_REQUEST, USERAUTH_FAILURE, USERAUTH_SUCCESS = 50, 51, 52
GLOBAL_REQUEST, REQUEST_FAILURE = 80, 82
CHANNEL_OPEN, CHANNEL_OPEN_CONFIRMATION, CHANNEL_WINDOW_ADJUST = 90, 91, 93
CHANNEL_DATA, CHANNEL_EXTENDED_DATA, CHANNEL_EOF, CHANNEL_CLOSE = 94, 95, 96, 97
CHANNEL_REQUEST, CHANNEL_SUCCESS = 98, 99


# The wire encodings.

def u32(n):
    return struct.pack(">I", n & 0xFFFFFFFF)


def string(b):
    b = b.encode() if isinstance(b, str) else b
    return u32(len(b)) + b


def mpint(n):
    b = n.to_bytes((n.bit_length() + 8) // 8, "big") if n else b""
    return string(b)


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        if self.at + n > len(self.data):
            raise ValueError("message too short")
        self.at += n
        return self.data[self.at - n:self.at]

    def byte(self):
        return self.take(1)[0]

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def string(self):
        return self.take(self.u32())

    def names(self):
        return self.string().decode().split(",") if self.data else []


def public_blob(key):
    raw = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return string("ssh-ed25519") + string(raw)


def key_line(key):
    return "ssh-ed25519 " + base64.b64encode(public_blob(key)).decode() + " hostile-test-server"


# One direction's packet protection.

class Protection:
    """How packets of one direction are framed and protected: none until the
    first NEWKEYS, then the cipher (and MAC) agreed."""

    def __init__(self, cipher=None, mac=None, key=b"", iv=b"", mac_key=b""):
        self.cipher, self.mac, self.key, self.iv, self.mac_key = cipher, mac, key, iv, mac_key
        self.etm = bool(mac and mac.endswith("-etm@openssh.com"))
        self.invocations = 0  # AES-GCM's packet counter, added to the IV's last 8 bytes
        self.stream = None  # AES-CTR's key stream, which runs on from packet to packet

    @property
    def block(self):
        return 16 if self.cipher and "aes" in self.cipher else 8

    @property
    def length_apart(self):
        """Whether the length field stays out of the padding's alignment."""
        return self.cipher is not None and ("gcm" in self.cipher or "chacha" in self.cipher or self.etm)

    def ctr_stream(self):
        if self.stream is None:
            self.stream = Cipher(algorithms.AES(self.key), modes.CTR(self.iv)).encryptor()
        return self.stream

    def gcm_nonce(self):
        counter = (int.from_bytes(self.iv[4:], "big") + self.invocations) & (2**64 - 1)
        self.invocations += 1
        return self.iv[:4] + counter.to_bytes(8, "big")

    def chacha(self, key, seq, counter):
        nonce = struct.pack("<I", counter) + b"\0" * 4 + struct.pack(">Q", seq)
        return Cipher(algorithms.ChaCha20(key, nonce), mode=None)

    def seal(self, seq, length, inner, bad_tag=False):
        """The bytes on the wire for a length field and the body behind it."""
        head = u32(length)
        if self.cipher is None:
            out, tag = head + inner, b""
        elif "gcm" in self.cipher:
            sealed = AESGCM(self.key).encrypt(self.gcm_nonce(), inner, head)
            out, tag = head + sealed[:-16], sealed[-16:]
        elif "chacha" in self.cipher:
            main, header = self.key[:32], self.key[32:]
            poly_key = self.chacha(main, seq, 0).encryptor().update(b"\0" * 32)
            out = self.chacha(header, seq, 0).encryptor().update(head) + self.chacha(main, seq, 1).encryptor().update(inner)
            tag = Poly1305.generate_tag(poly_key, out)
        else:
            stream = self.ctr_stream()
            if self.etm:
                out = head + stream.update(inner)
                tag = hmac.new(self.mac_key, u32(seq) + out, hashlib.sha256).digest()
            else:
                out = stream.update(head + inner)
                tag = hmac.new(self.mac_key, u32(seq) + head + inner, hashlib.sha256).digest()
        if bad_tag:
            tag = tag[:-1] + bytes([tag[-1] ^ 1])
        return out + tag

    def open(self, seq, recv):
        """Reads one packet with recv(n) and returns its payload."""
        if self.cipher is None or "gcm" in self.cipher or self.etm:
            first = recv(4)
        elif "chacha" in self.cipher:
            enc_head = recv(4)
            first = self.chacha(self.key[32:], seq, 0).decryptor().update(enc_head)
        else:
            enc_first = recv(16)
            first_block = self.ctr_stream().update(enc_first)
            first = first_block[:4]
        length = struct.unpack(">I", first)[0]
        if length > 256 * 1024:
            raise ValueError(f"packet length {length}")
        if self.cipher is None:
            inner = recv(length)
        elif "gcm" in self.cipher:
            body = recv(length + 16)
            inner = AESGCM(self.key).decrypt(self.gcm_nonce(), body, first)
        elif "chacha" in self.cipher:
            body, tag = recv(length), recv(16)
            poly_key = self.chacha(self.key[:32], seq, 0).encryptor().update(b"\0" * 32)
            Poly1305.verify_tag(poly_key, enc_head + body, tag)
            inner = self.chacha(self.key[:32], seq, 1).decryptor().update(body)
        elif self.etm:
            body, tag = recv(length), recv(32)
            if not hmac.compare_digest(tag, hmac.new(self.mac_key, u32(seq) + first + body, hashlib.sha256).digest()):
                raise ValueError("bad MAC")
            inner = self.ctr_stream().update(body)
        else:
            rest = self.ctr_stream().update(recv(length + 4 - 16))
            inner = first_block[4:] + rest
            tag = recv(32)
            if not hmac.compare_digest(tag, hmac.new(self.mac_key, u32(seq) + first + inner, hashlib.sha256).digest()):
                raise ValueError("bad MAC")
        padding = inner[0]
        return inner[1:len(inner) - padding]


class Gone(Exception):
    """The client has closed the connection."""


# One connection.

class Connection:
    def __init__(self, sock, script, host_key, log):
        self.sock, self.script, self.host_key, self.log = sock, script, host_key, log
        self.buffer = b""
        self.out, self.inn = Protection(), Protection()
        self.seq_out = self.seq_in = 0
        self.session_id = None
        self.strict = False
        self.first_kex = True
        self.lock = threading.Lock()
        self.peer_channel = None
        self.command = ""
        self.burst = None  # bytes held back to go out in one write, while a burst is gathered

    # Bytes and packets.

    def recv(self, n):
        while len(self.buffer) < n:
            got = self.sock.recv(65536)
            if not got:
                raise Gone()
            self.buffer += got
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def send_raw(self, data):
        with self.lock:
            self.write(data)

    def write(self, data):
        """Sends the bytes, or holds them for the burst being gathered."""
        if self.burst is None:
            self.sock.sendall(data)
        else:
            self.burst += data

    def send_burst(self):
        with self.lock:
            held, self.burst = self.burst, None
            if held:
                self.sock.sendall(held)

    def inner(self, payload, total=None, padding=None):
        """padding length, payload and padding: whole blocks of the current
        cipher, or exactly `total` bytes."""
        block = self.out.block
        aligned = 0 if self.out.length_apart else 4
        pad = block - (aligned + 1 + len(payload)) % block
        if pad < 4:
            pad += block
        if total is not None:  # the payload cut short, or padded out, to fill it
            payload = payload[:max(0, total - 1)]
            pad = min(255, max(0, total - 1 - len(payload)))
        body = bytes([pad]) + payload + os.urandom(pad)
        if total is not None:
            body = (body + os.urandom(max(0, total - len(body))))[:total]
        if padding is not None and body:
            body = bytes([padding]) + body[1:]
        return body

    def send(self, payload, length=None, padding=None, bad_tag=False):
        with self.lock:
            if length is None:
                body = self.inner(payload, padding=padding)
                wire = self.out.seal(self.seq_out, len(body), body, bad_tag)
            else:
                body = self.inner(payload, total=min(length, BODY_CAP), padding=padding)
                wire = self.out.seal(self.seq_out, length, body, bad_tag)
            self.seq_out = (self.seq_out + 1) & 0xFFFFFFFF
            self.write(wire)

    def read(self):
        payload = self.inn.open(self.seq_in, self.recv)
        self.seq_in = (self.seq_in + 1) & 0xFFFFFFFF
        if not payload:
            raise ValueError("empty packet")
        return payload

    # Key exchange.

    def kexinit(self):
        cipher = self.script.get("cipher")
        ciphers = [cipher] if cipher else list(CIPHERS)
        mac = self.script.get("mac")
        macs = [mac] if mac and not cipher_is_aead(cipher) else MACS
        kex = KEX + ([STRICT_SERVER] if self.first_kex else [])
        out = self.script.get("cipher_out")
        fields = [kex, ["ssh-ed25519"], ciphers, [out] if out else ciphers, macs, macs, ["none"], ["none"], [], []]
        return bytes([KEXINIT]) + os.urandom(16) + b"".join(string(",".join(f)) for f in fields) + b"\0" + u32(0)

    def key_exchange(self, host_key, ours=None, theirs=None):
        """One key exchange, started by either side; returns when both
        NEWKEYS have passed."""
        if ours is None:
            ours = self.kexinit()
            self.send(ours)
        while theirs is None:
            payload = self.read()
            if payload[0] == KEXINIT:
                theirs = payload
            else:
                self.handle(payload)
        r = Reader(theirs)
        r.take(17)
        lists = [r.names() for _ in range(10)]
        mine = Reader(ours)
        mine.take(17)
        my_lists = [mine.names() for _ in range(10)]
        if self.first_kex:
            self.strict = STRICT_CLIENT in lists[0]
        chosen = [next((a for a in theirs_ if a in mine_), None) for theirs_, mine_ in zip(lists[:6], my_lists[:6])]
        if None in chosen[:4]:
            raise ValueError(f"no common algorithm: {lists} {my_lists}")
        while True:
            payload = self.read()
            if payload[0] == ECDH_INIT:
                break
            self.handle(payload)
        q_c = Reader(payload[1:]).string()
        ephemeral = x25519.X25519PrivateKey.generate()
        q_s = ephemeral.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        k = mpint(int.from_bytes(ephemeral.exchange(x25519.X25519PublicKey.from_public_bytes(q_c)), "big"))
        k_s = public_blob(host_key)
        h = hashlib.sha256(string(self.client_banner) + string(self.banner) + string(theirs) + string(ours)
                           + string(k_s) + string(q_c) + string(q_s) + k).digest()
        if self.session_id is None:
            self.session_id = h
        signature = string("ssh-ed25519") + string(host_key.sign(h))
        self.send(bytes([ECDH_REPLY]) + string(k_s) + string(q_s) + string(signature))
        self.send(bytes([NEWKEYS]))

        def derive(letter, size):
            out = hashlib.sha256(k + h + letter + self.session_id).digest()
            while len(out) < size:
                out += hashlib.sha256(k + h + out).digest()
            return out[:size]

        def protection(cipher, mac, iv_letter, key_letter, mac_letter):
            key_size, iv_size = CIPHERS[cipher]
            mac = None if cipher_is_aead(cipher) else mac
            return Protection(cipher, mac, derive(key_letter, key_size), derive(iv_letter, iv_size),
                              derive(mac_letter, 32) if mac else b"")

        with self.lock:
            self.out = protection(chosen[3], chosen[5], b"B", b"D", b"F")
            if self.strict:
                self.seq_out = 0
        while True:
            payload = self.read()
            if payload[0] == NEWKEYS:
                break
            self.handle(payload)
        self.inn = protection(chosen[2], chosen[4], b"A", b"C", b"E")
        if self.strict:
            self.seq_in = 0
        self.first_kex = False
        self.log(f"keys: {chosen[2]} {chosen[4]} strict={self.strict}")

    # The session.

    def serve(self):
        self.banner = self.script.get("banner", BANNER.decode()).encode()
        self.send_raw(self.banner + b"\r\n")
        line = b""
        while not line.startswith(b"SSH-"):
            line = b""
            while not line.endswith(b"\n"):
                line += self.recv(1)
        self.client_banner = line.rstrip(b"\r\n")
        self.key_exchange(self.host_key)
        if self.point("newkeys"):
            return
        while True:
            self.handle(self.read())

    def point(self, name):
        """Runs the script's actions at this point; True when they replace the plain step."""
        if self.script.get("at") != name:
            return False
        self.log(f"at {name}: {self.script['do']}")
        if self.script.get("burst"):
            self.burst = b""
        try:
            return self.act(self.script["do"])
        finally:
            self.send_burst()

    def act(self, actions):
        for action in actions:
            kind, args = action[0], action[1:]
            if kind not in SENDING:
                self.send_burst()  # an action that waits for the client, or the end of the burst
            if kind == "data":
                self.channel_data(args[0].encode())
            elif kind == "extended":
                self.extended_data(args[0], args[1].encode())
            elif kind in ENDINGS:
                ENDINGS[kind](self)
            elif kind == "packet":
                self.packet(*args)
            elif kind == "garbage":
                self.send_raw(os.urandom(args[0]))
            elif kind == "ignore-every":
                self.silence(args[0])
            elif kind == "rekey-other-key":
                self.key_exchange(ed25519.Ed25519PrivateKey.generate())
            elif kind == "close":
                self.drain(0.3)  # what the client sends meanwhile is read, so the close resets nothing
                self.sock.shutdown(socket.SHUT_RDWR)
                raise Gone()
            elif kind == "run":
                return False
        self.send_burst()
        self.silence(None)
        return True

    def packet(self, kind, fields=None):
        fields = fields or {}
        # An IGNORE of a chosen length carries the bulk as its data.
        bulk = max(0, min(fields.get("length", 0), BODY_CAP) - 1 - 5 - 4)
        payload = {
            "ignore": bytes([IGNORE]) + string(b"x" * bulk),
            "newkeys": bytes([NEWKEYS]),
            "ext-info": bytes([EXT_INFO]) + u32(1) + string("server-sig-algs") + string("ssh-ed25519"),
            "data": bytes([CHANNEL_DATA]) + u32(self.peer_channel or 0) + string(b"leak?\n"),
            "number-0": bytes([0]) + string(b"no such message"),
            "userauth-failure": bytes([USERAUTH_FAILURE]) + string(b"publickey") + b"\0",
            "open-confirmation": self.open_confirmation(),
        }[kind]
        self.send(payload, length=fields.get("length"), padding=fields.get("padding"),
                  bad_tag=fields.get("bad_tag", False))

    def silence(self, ignore_every):
        """Reads and drops whatever comes, sending nothing (or an IGNORE every
        `ignore_every` seconds), until the client goes."""
        next_ignore = time.monotonic() + (ignore_every or 0)
        while True:
            wait = None if ignore_every is None else max(0.0, next_ignore - time.monotonic())
            readable, _, _ = select.select([self.sock], [], [], wait)
            if readable and not self.sock.recv(65536):
                raise Gone()
            if ignore_every is not None and time.monotonic() >= next_ignore:
                self.send(bytes([IGNORE]) + string(b"still here"))
                next_ignore += ignore_every

    def drain(self, seconds):
        end = time.monotonic() + seconds
        while (left := end - time.monotonic()) > 0:
            if select.select([self.sock], [], [], left)[0] and not self.sock.recv(65536):
                return

    def channel_data(self, data):
        self.send(bytes([CHANNEL_DATA]) + u32(self.peer_channel) + string(data))

    def handle(self, payload):
        kind, r = payload[0], Reader(payload[1:])
        if kind == KEXINIT:
            self.key_exchange(self.host_key, theirs=payload)
        elif kind == SERVICE_REQUEST:
            self.send(bytes([SERVICE_ACCEPT]) + string(r.string()))
        elif kind == USERAUTH_REQUEST:
            self.log(f"userauth request with {len(self.buffer)} bytes behind it")
            if self.point("userauth"):
                return
            self.send(bytes([USERAUTH_SUCCESS]))
        elif kind == GLOBAL_REQUEST:
            r.string()
            if r.byte():
                self.send(bytes([REQUEST_FAILURE]))
        elif kind == CHANNEL_OPEN:
            r.string()
            self.peer_channel = r.u32()
            if self.point("open"):
                return
            self.send(self.open_confirmation())
        elif kind == CHANNEL_REQUEST:
            r.u32()
            request, want_reply = r.string().decode(), r.byte()
            if request == "exec":
                self.command = r.string().decode(errors="replace")
            self.log(f"channel request {request}")
            if self.point(request):
                return
            if want_reply:
                self.send(bytes([CHANNEL_SUCCESS]) + u32(self.peer_channel))
            if request in ("exec", "shell") and not self.script.get("sink"):
                self.started()
        elif kind == CHANNEL_EOF and self.script.get("sink"):
            self.started()
        elif kind == DISCONNECT:
            raise Gone()

    def open_confirmation(self):
        # The program numbers its first channel 0.
        return bytes([CHANNEL_OPEN_CONFIRMATION]) + u32(self.peer_channel or 0) + u32(0) + u32(WINDOW) + u32(32768)

    def started(self):
        if not self.point("run"):
            self.run()

    def extended_data(self, kind, data):
        self.send(bytes([CHANNEL_EXTENDED_DATA]) + u32(self.peer_channel) + u32(kind) + string(data))

    def exit_status(self):
        self.send(bytes([CHANNEL_REQUEST]) + u32(self.peer_channel) + string("exit-status") + b"\0"
                  + u32(self.script.get("status", 0)))

    def eof(self):
        self.send(bytes([CHANNEL_EOF]) + u32(self.peer_channel))

    def channel_close(self):
        self.send(bytes([CHANNEL_CLOSE]) + u32(self.peer_channel))

    def end(self):
        self.exit_status()
        self.eof()
        self.channel_close()

    def run(self):
        self.channel_data(f"ran {self.command}\n".encode())
        self.end()


# The actions that send a part of a command's end, or all of it.
ENDINGS = {"exit-status": Connection.exit_status, "eof": Connection.eof, "channel-close": Connection.channel_close,
           "end": Connection.end}
# The actions that only send, and so may be gathered into one burst.
SENDING = {"data", "extended", "packet", "garbage", *ENDINGS}


def cipher_is_aead(cipher):
    return bool(cipher) and ("gcm" in cipher or "chacha" in cipher)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--script", required=True, help="the JSON script each connection reads at its start")
    parser.add_argument("--key-file", required=True, help="where the host key's authorized-keys line is written")
    args = parser.parse_args()
    host_key = ed25519.Ed25519PrivateKey.generate()
    with open(args.key_file, "w", encoding="ascii") as f:
        f.write(key_line(host_key) + "\n")
    counter = iter(range(1, 1 << 30))

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            number = next(counter)

            def log(text):
                print(f"[{number}] {text}", file=sys.stderr, flush=True)

            try:
                with open(args.script, encoding="utf-8") as f:
                    script = json.load(f)
            except FileNotFoundError:
                script = {}
            log(f"script {script}")
            try:
                Connection(self.request, script, host_key, log).serve()
            except (Gone, ConnectionError):
                log("client gone")
            except Exception as e:  # the client's packet was not understood: the end of this connection
                log(f"ended: {type(e).__name__}: {e}")

    class Server(socketserver.ThreadingTCPServer):
        daemon_threads = True
        allow_reuse_address = True

    with Server(("127.0.0.1", args.port), Handler) as server:
        server.serve_forever()


# Starting it from the tests.

class HostileSshd:
    """The server in its own process on 127.0.0.1:port, its script file, host
    key and log in a temporary folder of its own.

        with HostileSshd(port) as server:
            server.play({"at": "open", "do": []})
            ... server.host_key_line, server.log_text() ...
    """

    def __init__(self, port):
        self.port = port
        self.folder = Path(tempfile.mkdtemp(prefix="tarnwick-hostile-"))
        self.script = self.folder / "script.json"
        self.log = self.folder / "server.log"
        wait_port_free(port)
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen(
                ["/usr/bin/python3", "-m", "tests.e2e.hostile_sshd", "--port", str(port), "--script", str(self.script),
                 "--key-file", str(self.folder / "host_key.pub")],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, cwd=Path(__file__).resolve().parents[2])
        try:
            wait_for_port(port)
        except RuntimeError:
            self.stop()
            raise RuntimeError("the hostile server did not start:\n" + self.log_text())
        self.host_key_line = (self.folder / "host_key.pub").read_text().strip()

    def play(self, script):
        """The script of the connections from now on ({}: the plain behaviour)."""
        staged = self.script.with_suffix(".new")
        staged.write_text(json.dumps(script))
        staged.replace(self.script)

    def log_text(self):
        return self.log.read_text(errors="replace") if self.log.exists() else ""

    def stop(self):
        stop_process(self.proc)
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


if __name__ == "__main__":
    main()
