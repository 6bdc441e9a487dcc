// The SSH transport beneath the session channel and the forwarded ports'
// channels: the libssh2 session and the bytes between it and the tunnel,
// which the channels' calls drive.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <libssh2.h>

#include "core/context.h"
#include "core/error.h"
#include "platform/ssh/ssh_session.h"

namespace tw::platform {
class webSocketStream;
}

namespace tw::platform::detail {

// libssh2 insists on a socket for the session even when callbacks carry the
// bytes, and switches its blocking mode on and back: it gets an open one of
// the program's own, which nothing reads or writes, closed at the end.
class placeholderSocket {
 public:
  placeholderSocket();
  ~placeholderSocket();
  placeholderSocket(const placeholderSocket&) = delete;
  placeholderSocket& operator=(const placeholderSocket&) = delete;

  bool valid() const;
  libssh2_socket_t get() const { return socket_; }

 private:
  libssh2_socket_t socket_;
};

// libssh2's packets wait here until the tunnel's write is done. Above this
// much, the channels' pumps hold their input back instead of piling it up in
// memory.
inline constexpr std::size_t outboundHighWater = 256 * 1024;

// The libssh2 session and the bytes between it and the tunnel. libssh2 runs
// non-blocking over memory: its send callback appends to `outbound`, which
// the loop hands to the tunnel whole (and gets back the buffer of the write
// before, so that the same two buffers carry every block); its receive
// callback takes from `inbound`, the bytes of the last tunnel read where the
// tunnel put them, and the next read waits until libssh2 has taken them all.
// Whatever waits on libssh2 sets `wake`, which runs again each time bytes
// have moved.
struct sshTransport {
  explicit sshTransport(webSocketStream& t) : tun(t) {}
  // Says goodbye to the server and hands the last bytes to the tunnel.
  ~sshTransport();
  sshTransport(const sshTransport&) = delete;
  sshTransport& operator=(const sshTransport&) = delete;

  webSocketStream& tun;
  placeholderSocket placeholder;
  LIBSSH2_SESSION* session = nullptr;

  std::string_view inbound;  // valid until the next tunnel read
  bool reading = false;
  bool tunnelEnded = false;  // no more bytes will arrive
  std::optional<core::error> tunnelFailure;  // why, when the stream failed rather than ended

  std::string outbound;
  bool writing = false;
  // Packets wait in `outbound` for the ones that follow them without an
  // answer, so that they go to the tunnel in one write.
  bool holdingOutbound = false;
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

  bool hostKeyChanged() const;
  static void disconnected(LIBSSH2_SESSION*, int, const char* message, int length, const char*, int, void** abstract);
  static ssize_t sendBytes(libssh2_socket_t, const void* buffer, size_t length, int, void** abstract);
  static ssize_t receiveBytes(libssh2_socket_t, void* buffer, size_t length, int, void** abstract);

  void readMore();
  void flush();
  // Bytes have moved: whatever waits runs again, and the tunnel is kept busy.
  void moved();

  std::string lastError() const;
  transportState state() const;
  std::string failureCause() const { return platform::failureCause(state()); }
  // A channel call that failed: the connection lost, or the server's answer
  // in libssh2's words ("ssh: channel open failure (administratively prohibited)").
  core::error callFailure() const;

  // Repeats `step` (a libssh2 call) while it would block, each time bytes
  // have moved, until it ends or ctx does.
  core::result<int> drive(const core::context& ctx, const std::function<int()>& step);

  // The session channel's open, started or carried on (libssh2 keeps one
  // open under way): the channel once the server confirmed it, or null with
  // the session's error (EAGAIN while it waits).
  LIBSSH2_CHANNEL* openSessionChannel();

  // The last packets (a channel close, the disconnect) go to the tunnel
  // before it closes; a dead or stuck tunnel does not hold this up long, and
  // after a failure the tunnel's own close bounds the wait.
  void handOverLastBytes();
};

}  // namespace tw::platform::detail
