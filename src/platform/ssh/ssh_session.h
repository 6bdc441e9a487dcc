// The SSH client over the tunnel: one connection, one session channel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "platform/os/streams.h"
#include "platform/os/terminal.h"

namespace tw::platform {

class webSocketStream;
class sshChannel;
struct portForwarding;
// The transport and the channel's state, the room's own (detail/ssh_transport.h
// and ssh_session.cpp).
namespace detail {
struct sshTransport;
struct sshChannelState;
}  // namespace detail

// How the remote side ended.
struct remoteEnd {
  std::optional<int> exitStatus;          // the status it reported
  std::optional<std::string> exitSignal;  // or the signal that ended it, without "SIG"
  std::optional<core::error> outputError;       // the output sink failed; later output was dropped
  std::optional<core::error> transportError;    // the tunnel failed before the remote side finished
  bool endedHere = false;                 // the input's filter ended the session
};

enum class reply { accepted, refused };

// The transport as the SSH client saw it when a call failed.
struct transportState {
  std::optional<core::error> tunnelFailure;        // the tunnel's stream failed
  bool tunnelEnded = false;                  // no more bytes will arrive
  int code = 0;                              // libssh2's last error code
  std::string message;                       // and its message
  std::optional<std::string> serverGoodbye;  // the server's words, when it disconnected
  bool hostKeyChanged = false;               // a key renewal was signed by another host key
};

// Why the connection failed, in words: the pinned host key when a renewal
// broke it, the tunnel's failure when it failed, else what libssh2's error
// code means, else libssh2's message.
std::string failureCause(const transportState& t);
// A session cut off before its end, as an error ("ssh: connection lost: "
// and the cause); none for a tunnel that the service ended in order, which
// leaves the session without an exit status as an interrupt does.
std::optional<core::error> connectionLoss(const transportState& t);

// What the connection opens first, once the user is in.
enum class firstChannel { any, session };

class sshConnection {
 public:
  // The client handshake over `t` under ctx (whose deadline bounds it): the
  // server must present exactly `hostKey` (wire form), and `user` is let in
  // by the "none" method or not at all. Errors begin "ssh: handshake failed: ".
  // When the first channel is a session and the server is one known to hand
  // what follows a successful userauth request to the connection service
  // (RFC 4252, 5: OpenSSH's sshd), the session channel's open goes in the
  // same write as that request, and the first openSession finishes it: one
  // round trip less. Other servers (asyncssh refuses a channel open before
  // its USERAUTH_SUCCESS) get the open after the answer.
  static core::result<std::unique_ptr<sshConnection>> handshake(const core::context& ctx, webSocketStream& t,
                                                                const std::string& user, const std::string& hostKey,
                                                                firstChannel first = firstChannel::any);
  // One session channel. It must not outlive this connection.
  core::result<std::unique_ptr<sshChannel>> openSession(const core::context& ctx);

  // Says goodbye to the server and hands the last bytes to the tunnel; the
  // tunnel itself stays open for its owner to close.
  ~sshConnection();
  sshConnection(const sshConnection&) = delete;
  sshConnection& operator=(const sshConnection&) = delete;

 private:
  friend core::status forwardPorts(const core::context& ctx, sshConnection& connection, const portForwarding& plan);
  explicit sshConnection(std::unique_ptr<detail::sshTransport> i);
  std::unique_ptr<detail::sshTransport> impl_;
};

class sshChannel {
 public:
  core::result<reply> exec(const core::context& ctx, const std::string& command);
  // A pseudo-terminal of `term` with the size (and eight pixels a cell) and
  // `modes` in the encoded terminal-modes form.
  core::result<reply> requestPty(const core::context& ctx, const std::string& term, windowSize size, const std::string& modes);
  core::result<reply> shell(const core::context& ctx);
  // A "window-change" request, sent as soon as the connection can take it.
  void windowChange(windowSize size);

  // Copies `input` to the remote side, sending its end when it ends, and the
  // remote output and error to their sinks, all at once, until the remote
  // side has finished, the transport has failed or ctx is cancelled.
  remoteEnd run(const core::context& ctx, byteSource input, byteSink& output, byteSink& errors);

  ~sshChannel();  // closes the channel
  sshChannel(const sshChannel&) = delete;
  sshChannel& operator=(const sshChannel&) = delete;

 private:
  friend class sshConnection;  // which opens it
  explicit sshChannel(std::unique_ptr<detail::sshChannelState> i);
  std::unique_ptr<detail::sshChannelState> impl_;
};

}  // namespace tw::platform
