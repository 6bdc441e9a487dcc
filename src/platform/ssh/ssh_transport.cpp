#include "platform/ssh/detail/ssh_transport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/safe_text.h"
#include "core/text.h"
#include "platform/net/websocket.h"
#include "platform/os/event_loop.h"

namespace tw::platform {

using core::context, core::error, core::fail, core::lowerFirst, core::result, core::safeLine, core::status;
using detail::sshTransport;

namespace {

// Tunnel reads pause while this much is waiting for libssh2.
constexpr auto goodbyeTime = std::chrono::seconds(5);

// The algorithms offered, best first, ordered by what was measured here
// (128 MiB each way against OpenSSH's sshd, wall and client CPU seconds):
// AES-GCM first (128: up 0.47/0.18, down 0.32/0.17; 256: up 0.49/0.19,
// down 0.35/0.20), which also costs sshd the least; ChaCha20-Poly1305 next
// (up 0.74/0.27, down 0.50/0.27), then AES-CTR with a MAC over the
// ciphertext (up 0.63/0.29, down 0.48/0.31). Our patches to libssh2 run all
// of them on OpenSSL a packet at a time; a stock libssh2 feeds AES to
// OpenSSL 16 bytes a call (GCM down 3.86/1.02) and runs a portable ChaCha20
// (down 0.52 CPU), so there ChaCha20-Poly1305 comes first and AES-GCM last.
// Strict key exchange is added by libssh2 to any key exchange list. A name
// the library does not know is dropped from its list, so an older libssh2
// still connects.
constexpr const char* keyExchanges =
    "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,diffie-hellman-group14-sha256";
#ifdef TARNWICK_LIBSSH2_UNPATCHED
constexpr const char* ciphers =
    "chacha20-poly1305@openssh.com,aes128-ctr,aes256-ctr,aes128-gcm@openssh.com,aes256-gcm@openssh.com";
#else
constexpr const char* ciphers =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes128-ctr,aes256-ctr";
#endif
constexpr const char* macs = "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256,hmac-sha2-512";

void preferAlgorithms(LIBSSH2_SESSION* session) {
  libssh2_session_method_pref(session, LIBSSH2_METHOD_KEX, keyExchanges);
  libssh2_session_method_pref(session, LIBSSH2_METHOD_HOSTKEY, "ssh-ed25519");
  for (int direction : {LIBSSH2_METHOD_CRYPT_CS, LIBSSH2_METHOD_CRYPT_SC})
    libssh2_session_method_pref(session, direction, ciphers);
  for (int direction : {LIBSSH2_METHOD_MAC_CS, LIBSSH2_METHOD_MAC_SC}) libssh2_session_method_pref(session, direction, macs);
}

// libssh2 1.11.1 takes callbacks as generic function pointers; earlier
// versions as data pointers.
template <class Callback>
void setCallback(LIBSSH2_SESSION* session, int kind, Callback* callback) {
#if LIBSSH2_VERSION_NUM >= 0x010b01
  libssh2_session_callback_set2(session, kind, reinterpret_cast<libssh2_cb_generic*>(callback));
#else
  libssh2_session_callback_set(session, kind, reinterpret_cast<void*>(callback));
#endif
}

// A server whose software is OpenSSH reads its packets in order and passes
// those behind the userauth request that let the user in to the connection
// service, as RFC 4252, 5 says; asyncssh, for one, refuses a channel open
// that comes before its USERAUTH_SUCCESS.
bool passesPacketsBehindUserauth(LIBSSH2_SESSION* session) {
  const char* banner = libssh2_session_banner_get(session);
  return banner && std::string_view(banner).starts_with("SSH-2.0-OpenSSH_");
}

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { libssh2_init(0); });
}

}  // namespace

bool sshTransport::hostKeyChanged() const {
  if (pinnedKey.empty()) return false;
  std::size_t length = 0;
  int type = 0;
  const char* key = libssh2_session_hostkey(session, &length, &type);
  return !key || std::string_view(key, length) != pinnedKey;
}

void sshTransport::disconnected(LIBSSH2_SESSION*, int, const char* message, int length, const char*, int, void** abstract) {
  auto& self = *static_cast<sshTransport*>(*abstract);
  self.serverGoodbye = message ? std::string(message, static_cast<std::size_t>(std::max(length, 0))) : "";
}

ssize_t sshTransport::sendBytes(libssh2_socket_t, const void* buffer, size_t length, int, void** abstract) {
  auto& self = *static_cast<sshTransport*>(*abstract);
  if (self.gone || self.sendFailed) return -EPIPE;
  // Always taken whole, so libssh2 never holds a half-sent packet.
  self.outbound.append(static_cast<const char*>(buffer), length);
  return static_cast<ssize_t>(length);
}

ssize_t sshTransport::receiveBytes(libssh2_socket_t, void* buffer, size_t length, int, void** abstract) {
  auto& self = *static_cast<sshTransport*>(*abstract);
  if (self.inbound.empty()) {
    if (self.gone) return -ECONNRESET;
    return self.tunnelEnded ? 0 : -EAGAIN;
  }
  std::size_t n = std::min(length, self.inbound.size());
  std::memcpy(buffer, self.inbound.data(), n);
  self.inbound.remove_prefix(n);
  return static_cast<ssize_t>(n);
}

void sshTransport::readMore() {
  if (reading || tunnelEnded || gone || !inbound.empty()) return;
  reading = true;
  tun.read([this](result<std::string_view> got) {
    reading = false;
    if (!got) {
      tunnelEnded = true;
      if (!tunnelFailure) tunnelFailure = got.error();
    } else if (got->empty()) {
      tunnelEnded = true;
    } else {
      inbound = *got;
    }
    moved();
  });
}

void sshTransport::flush() {
  if (writing || holdingOutbound || outbound.empty() || sendFailed) return;
  writing = true;
  tun.write(outbound, [this](status sent) {
    writing = false;
    if (!sent) sendFailed = true;
    moved();
  });
}

void sshTransport::moved() {
  if (wake) wake();
  flush();
  readMore();
}

std::string sshTransport::lastError() const {
  char* message = nullptr;
  int length = 0;
  libssh2_session_last_error(session, &message, &length, 0);
  return lowerFirst(std::string(message ? message : "", static_cast<std::size_t>(std::max(length, 0))));
}

transportState sshTransport::state() const {
  return {tunnelFailure, tunnelEnded, libssh2_session_last_errno(session), lastError(), serverGoodbye,
          hostKeyChanged()};
}

error sshTransport::callFailure() const {
  if (tunnelEnded) return connectionLoss(state()).value_or(error("ssh: connection lost: " + failureCause()));
  return error("ssh: " + failureCause());
}

result<int> sshTransport::drive(const context& ctx, const std::function<int()>& step) {
  int rc = LIBSSH2_ERROR_EAGAIN;
  bool stopped = false;
  wake = [&] {
    if (rc == LIBSSH2_ERROR_EAGAIN && !stopped) rc = step();
  };
  moved();
  auto waited = runUntil(ctx, [&] { return rc != LIBSSH2_ERROR_EAGAIN || stopped; }, [&] { stopped = true; });
  wake = nullptr;
  if (!waited) {
    failed = true;
    return fail(waited.error());
  }
  if (rc == LIBSSH2_ERROR_EAGAIN) {
    failed = true;
    return fail("the connection stalled");
  }
  return rc;
}

void sshTransport::handOverLastBytes() {
  flush();  // and each finished write flushes what has come since
  if (failed) return;
  bool timedOut = false;
  (void)runUntil(
      context::background().withTimeout(goodbyeTime),
      [&] { return timedOut || sendFailed || (!writing && outbound.empty()); }, [&] { timedOut = true; });
}

sshTransport::~sshTransport() {
  if (!session) return;
  holdingOutbound = false;
  libssh2_session_disconnect(session, "closed by the client");
  handOverLastBytes();
  // From here every libssh2 wait fails at once instead of blocking the free.
  gone = true;
  wake = nullptr;
  tun.forgetHandlers();
  libssh2_session_free(session);
}

std::string failureCause(const transportState& t) {
  // A renewal signed by another key fails the pin, whatever else broke.
  if (t.hostKeyChanged) return "host key mismatch";
  if (t.tunnelFailure) return t.tunnelFailure->message;
  if (t.code == LIBSSH2_ERROR_SOCKET_DISCONNECT && t.serverGoodbye)
    return t.serverGoodbye->empty() ? "the server disconnected" : "the server disconnected: " + safeLine(*t.serverGoodbye);
  // libssh2's message is often no more than the call that met the failure.
  std::string said = lowerFirst(t.message);
  bool informative = !said.empty() && said != "transport read";
  switch (t.code) {
    case LIBSSH2_ERROR_PROTO: return informative ? "protocol error: " + said : "protocol error";
    case LIBSSH2_ERROR_DECRYPT: return "a packet failed to decrypt";
    case LIBSSH2_ERROR_INVALID_MAC:
    case LIBSSH2_ERROR_MAC_FAILURE: return "a packet failed its integrity check";
    case LIBSSH2_ERROR_OUT_OF_BOUNDARY: return "a packet length out of bounds";
    case LIBSSH2_ERROR_ALLOC: return "out of memory";
    case LIBSSH2_ERROR_NONE: return t.tunnelEnded ? "the tunnel ended" : "the connection stalled";
    case LIBSSH2_ERROR_SOCKET_RECV:
      if (t.tunnelEnded) return "the tunnel ended";
      break;
    default: break;
  }
  return informative ? said : "libssh2 error " + std::to_string(t.code);
}

std::optional<error> connectionLoss(const transportState& t) {
  if (t.hostKeyChanged) return error("ssh: host key mismatch");
  if (t.tunnelFailure) return t.tunnelFailure->wrap("ssh: connection lost: ");
  if (t.tunnelEnded && (t.code == LIBSSH2_ERROR_SOCKET_RECV || t.code == LIBSSH2_ERROR_NONE)) return std::nullopt;
  return error("ssh: connection lost: " + failureCause(t));
}

result<std::unique_ptr<sshConnection>> sshConnection::handshake(const context& ctx, webSocketStream& t,
                                                                const std::string& user, const std::string& hostKey,
                                                                firstChannel first) {
  initLibrary();
  auto state = std::make_unique<sshTransport>(t);
  sshTransport& s = *state;
  s.session = libssh2_session_init_ex(nullptr, nullptr, nullptr, &s);
  if (!s.session || !s.placeholder.valid()) return fail("ssh: handshake failed: cannot start an SSH session");
  libssh2_session_set_blocking(s.session, 0);
  setCallback(s.session, LIBSSH2_CALLBACK_SEND, &sshTransport::sendBytes);
  setCallback(s.session, LIBSSH2_CALLBACK_RECV, &sshTransport::receiveBytes);
  setCallback(s.session, LIBSSH2_CALLBACK_DISCONNECT, &sshTransport::disconnected);
  preferAlgorithms(s.session);

  // Until it succeeds, any goodbye to the server is not waited for.
  s.failed = true;
  auto failed = [](std::string cause) { return fail("ssh: handshake failed: " + cause); };
  // The handshake ends with the NEWKEYS and the service request, which the
  // first userauth request follows without waiting for their answer.
  auto shaken = s.drive(ctx, [&] {
    int rc = libssh2_session_handshake(s.session, s.placeholder.get());
    if (rc == 0) s.holdingOutbound = true;
    return rc;
  });
  if (!shaken) return fail(shaken.error().wrap("ssh: handshake failed: "));
  if (*shaken != 0) return failed(s.failureCause());

  std::size_t keyLength = 0;
  int keyType = 0;
  const char* key = libssh2_session_hostkey(s.session, &keyLength, &keyType);
  if (!key || std::string_view(key, keyLength) != hostKey) return failed("ssh: host key mismatch");
  s.pinnedKey = hostKey;

  // Asking for the list of methods tries "none"; a server that lets the user
  // in that way answers with success instead of a list.
  const char* methods = nullptr;
  auto askMethods = [&] {
    methods = libssh2_userauth_list(s.session, user.data(), static_cast<unsigned>(user.size()));
    if (methods || libssh2_userauth_authenticated(s.session)) return 0;
    return libssh2_session_last_errno(s.session);
  };
  // Still held: the request, and the session channel's open behind it where
  // the server takes it there. libssh2 keeps each call's state, so the
  // drives below carry both on; the open is finished by openSession, after
  // the answer to the request has let the user in.
  if (first == firstChannel::session && passesPacketsBehindUserauth(s.session) &&
      askMethods() == LIBSSH2_ERROR_EAGAIN)
    (void)s.openSessionChannel();
  s.holdingOutbound = false;  // the request joins the held packets in the drive's first write
  auto asked = s.drive(ctx, askMethods);
  if (!asked) return fail(asked.error().wrap("ssh: handshake failed: "));
  if (*asked != 0) return failed(s.failureCause());
  if (!libssh2_userauth_authenticated(s.session))
    return failed("ssh: unable to authenticate, attempted methods [none], no supported methods remain");
  s.failed = false;
  return std::unique_ptr<sshConnection>(new sshConnection(std::move(state)));
}

sshConnection::sshConnection(std::unique_ptr<sshTransport> i) : impl_(std::move(i)) {}
sshConnection::~sshConnection() = default;

}  // namespace tw::platform
