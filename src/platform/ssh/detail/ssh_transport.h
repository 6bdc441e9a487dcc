// Inside the SSH room only: the libssh2 session of a connection and the bytes
// between it and the tunnel, which the session channel's pump and the
// forwarded ports' pump both drive.
#pragma once

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <libssh2.h>

#include "core/context.h"
#include "core/error.h"
#include "core/text.h"
#include "platform/net/websocket.h"
#include "platform/os/event_loop.h"
#include "platform/os/files.h"
#include "platform/ssh/ssh_session.h"

namespace tw::platform {

namespace detail {

// libssh2's packets wait here until the tunnel's write is done. Above this
// much, input is held back instead of piling up in memory.
inline constexpr std::size_t outboundHighWater = 256 * 1024;
// Tunnel reads pause while this much is waiting for libssh2.
inline constexpr std::size_t inboundHighWater = 1024 * 1024;
inline constexpr auto goodbyeTime = std::chrono::seconds(5);

}  // namespace detail

// The libssh2 session and the bytes between it and the tunnel. libssh2 runs
// non-blocking over two memory buffers: its send callback appends to
// `outbound`, which the loop writes to the tunnel; its receive callback takes
// from `inbound`, which tunnel reads fill. Whatever waits on libssh2 sets
// `wake`, which runs again each time bytes have moved.
struct sshConnection::impl {
  explicit impl(webSocketStream& t) : tun(t) {}

  webSocketStream& tun;
  fileDescriptor placeholder;  // libssh2 insists on a descriptor even when callbacks carry the bytes
  LIBSSH2_SESSION* session = nullptr;

  std::string inbound;
  std::size_t inboundStart = 0;
  bool reading = false;
  bool tunnelEnded = false;  // no more bytes will arrive
  std::optional<core::error> tunnelFailure;  // why, when the stream failed rather than ended

  std::string outbound;
  bool writing = false;
  bool sendFailed = false;
  bool gone = false;  // the transport counts as dead: libssh2 may free without waiting
  // The session has failed (a deadline, an interrupt, a broken transport):
  // its goodbye is sent but not waited for.
  bool failed = false;
  // The description the server gave when it disconnected, if it did.
  std::optional<std::string> serverGoodbye;

  std::function<void()> wake;

  // The host key that the handshake accepted (empty before). Our libssh2
  // refuses a key renewal signed by another key and reports that key as the
  // session's, so every failure's state tells.
  std::string pinnedKey;

  bool hostKeyChanged() const {
    if (pinnedKey.empty()) return false;
    std::size_t length = 0;
    int type = 0;
    const char* key = libssh2_session_hostkey(session, &length, &type);
    return !key || std::string_view(key, length) != pinnedKey;
  }

  static void disconnected(LIBSSH2_SESSION*, int, const char* message, int length, const char*, int, void** abstract) {
    auto& self = *static_cast<impl*>(*abstract);
    self.serverGoodbye = message ? std::string(message, static_cast<std::size_t>(std::max(length, 0))) : "";
  }

  static ssize_t sendBytes(libssh2_socket_t, const void* buffer, size_t length, int, void** abstract) {
    auto& self = *static_cast<impl*>(*abstract);
    if (self.gone || self.sendFailed) return -EPIPE;
    // Always taken whole, so libssh2 never holds a half-sent packet.
    self.outbound.append(static_cast<const char*>(buffer), length);
    return static_cast<ssize_t>(length);
  }

  static ssize_t receiveBytes(libssh2_socket_t, void* buffer, size_t length, int, void** abstract) {
    auto& self = *static_cast<impl*>(*abstract);
    std::size_t available = self.inbound.size() - self.inboundStart;
    if (available == 0) {
      if (self.gone) return -ECONNRESET;
      return self.tunnelEnded ? 0 : -EAGAIN;
    }
    std::size_t n = std::min(length, available);
    std::memcpy(buffer, self.inbound.data() + self.inboundStart, n);
    self.inboundStart += n;
    if (self.inboundStart == self.inbound.size()) {
      self.inbound.clear();
      self.inboundStart = 0;
    }
    return static_cast<ssize_t>(n);
  }

  std::size_t inboundWaiting() const { return inbound.size() - inboundStart; }

  void readMore() {
    if (reading || tunnelEnded || gone || inboundWaiting() >= detail::inboundHighWater) return;
    reading = true;
    tun.read([this](core::result<std::string_view> got) {
      reading = false;
      if (!got) {
        tunnelEnded = true;
        if (!tunnelFailure) tunnelFailure = got.error();
      } else if (got->empty()) {
        tunnelEnded = true;
      } else {
        if (inboundStart > 0) {
          inbound.erase(0, inboundStart);
          inboundStart = 0;
        }
        inbound.append(*got);
      }
      moved();
    });
  }

  void flush() {
    if (writing || outbound.empty() || sendFailed) return;
    writing = true;
    tun.write(std::exchange(outbound, std::string()), [this](core::status sent) {
      writing = false;
      if (!sent) sendFailed = true;
      moved();
    });
  }

  void moved() {
    if (wake) wake();
    flush();
    readMore();
  }

  std::string lastError() const {
    char* message = nullptr;
    int length = 0;
    libssh2_session_last_error(session, &message, &length, 0);
    return core::lowerFirst(std::string(message ? message : "", static_cast<std::size_t>(std::max(length, 0))));
  }

  transportState state() const {
    return {tunnelFailure, tunnelEnded, libssh2_session_last_errno(session), lastError(), serverGoodbye,
            hostKeyChanged()};
  }

  std::string failureCause() const { return platform::failureCause(state()); }

  // A channel call that failed: the connection lost, or the server's answer
  // in libssh2's words ("ssh: channel open failure (administratively prohibited)").
  core::error callFailure() const {
    if (tunnelEnded) return connectionLoss(state()).value_or(core::error("ssh: connection lost: " + failureCause()));
    return core::error("ssh: " + failureCause());
  }

  // Repeats `step` (a libssh2 call) while it would block, each time bytes
  // have moved, until it ends or ctx does.
  core::result<int> drive(const core::context& ctx, const std::function<int()>& step) {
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
      return core::fail(waited.error());
    }
    if (rc == LIBSSH2_ERROR_EAGAIN) {
      failed = true;
      return core::fail("the connection stalled");
    }
    return rc;
  }

  // The last packets (a channel close, the disconnect) go to the tunnel
  // before it closes; a dead or stuck tunnel does not hold this up long, and
  // after a failure the tunnel's own close bounds the wait.
  void handOverLastBytes() {
    flush();  // and each finished write flushes what has come since
    if (failed) return;
    bool timedOut = false;
    (void)runUntil(
        core::context::background().withTimeout(detail::goodbyeTime),
        [&] { return timedOut || sendFailed || (!writing && outbound.empty()); }, [&] { timedOut = true; });
  }

  ~impl() {
    if (!session) return;
    libssh2_session_disconnect(session, "closed by the client");
    handOverLastBytes();
    // From here every libssh2 wait fails at once instead of blocking the free.
    gone = true;
    wake = nullptr;
    tun.forgetHandlers();
    libssh2_session_free(session);
  }
};

}  // namespace tw::platform
