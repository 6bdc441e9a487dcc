#include "platform/ssh/port_forward.h"

#include <array>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "platform/net/local_connection.h"
#include "platform/os/event_loop.h"
#include "platform/ssh/detail/ssh_transport.h"

namespace tw::platform {

using core::context, core::error, core::fail, core::status;

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using waitType = tcp::socket::wait_type;

// Each direction of a connection holds at most one block: what was read from
// one side and not yet taken by the other.
constexpr std::size_t block = 64 * 1024;

// The errors that end one channel and leave the connection's others alone;
// any other error of a channel call is the transport's.
bool channelOnly(long code) {
  switch (code) {
    case LIBSSH2_ERROR_CHANNEL_CLOSED:
    case LIBSSH2_ERROR_CHANNEL_EOF_SENT:
    case LIBSSH2_ERROR_CHANNEL_FAILURE:
    case LIBSSH2_ERROR_CHANNEL_UNKNOWN:
    case LIBSSH2_ERROR_CHANNEL_WINDOW_EXCEEDED:
    case LIBSSH2_ERROR_CHANNEL_PACKET_EXCEEDED:
    case LIBSSH2_ERROR_BAD_USE:
    case LIBSSH2_ERROR_INVAL: return true;
    default: return false;
  }
}

// The bytes of one direction that one side has given and the other not yet taken.
class heldBlock {
 public:
  bool empty() const { return start_ == end_; }
  char* space() { return bytes_.data(); }
  std::size_t capacity() const { return bytes_.size(); }
  void filled(std::size_t n) {
    start_ = 0;
    end_ = n;
  }
  const char* data() const { return bytes_.data() + start_; }
  std::size_t size() const { return end_ - start_; }
  void taken(std::size_t n) { start_ += n; }

 private:
  std::array<char, block> bytes_{};
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// One connection taken here and its channel to the machine. Bytes move each
// way only as fast as the receiving side takes them: the socket is read only
// when the last block has gone into the channel, and the channel only when
// the last block has gone into the socket, so its window closes on a reader
// that stops.
class forwardedConnection {
 public:
  forwardedConnection(localConnection taken, std::uint16_t localPort, std::uint16_t remotePort,
                      std::function<void()> moved)
      : socket_(std::move(taken.socket)), localPort_(localPort), remotePort_(remotePort), moved_(std::move(moved)) {}

  // The socket closes with its waits, whose handlers then find nobody.
  ~forwardedConnection() {
    // Sends the channel's close; should the close have to wait, the
    // session's own end frees the channel.
    if (channel_) (void)libssh2_channel_free(channel_);
  }

  forwardedConnection(const forwardedConnection&) = delete;
  forwardedConnection& operator=(const forwardedConnection&) = delete;

  std::uint16_t localPort() const { return localPort_; }
  std::uint16_t remotePort() const { return remotePort_; }
  void opened(LIBSSH2_CHANNEL* channel) { channel_ = channel; }

  // Moves what each side will take; the transport's error code when a
  // channel call failed for the whole connection, else 0.
  int pump(bool outboundFull) {
    if (!channel_ || finished()) return 0;
    if (int code = toSocket(); code != 0) return code;
    if (int code = toChannel(outboundFull); code != 0) return code;
    return 0;
  }

  // Both ways have ended (or the socket failed, or the channel did): the
  // connection can go.
  bool finished() {
    if (gone_) return true;
    if (!channel_) return false;
    if (!remoteEnded_ || !down_.empty()) return false;
    return upDone_ || libssh2_channel_wait_closed(channel_) == 0;
  }

 private:
  int toSocket() {
    for (;;) {
      if (down_.empty()) {
        if (remoteEnded_) break;
        ssize_t n = libssh2_channel_read(channel_, down_.space(), down_.capacity());
        if (n == LIBSSH2_ERROR_EAGAIN) break;
        if (n < 0) return channelFailed(n);
        if (n == 0) {
          remoteEnded_ = libssh2_channel_eof(channel_) != 0;
          break;
        }
        down_.filled(static_cast<std::size_t>(n));
      }
      // Without SIGPIPE on Linux, where Asio sends with MSG_NOSIGNAL.
      error_code ec;
      std::size_t n = socket_.send(asio::buffer(down_.data(), down_.size()), 0, ec);
      if (ec == asio::error::interrupted) continue;
      if (notReady(ec)) {
        await(waitType::wait_write, waitingWrite_);
        break;
      }
      if (ec) {
        gone_ = true;  // the reader has gone: nothing more to carry
        return 0;
      }
      down_.taken(n);
    }
    // The machine's side has ended its sending: so does this one, and the
    // other way goes on.
    if (remoteEnded_ && down_.empty() && !shutDown_) {
      error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
      shutDown_ = true;
    }
    return 0;
  }

  int toChannel(bool outboundFull) {
    while (!upDone_) {
      if (up_.empty()) {
        if (localEnded_) break;
        error_code ec;
        std::size_t n = socket_.receive(asio::buffer(up_.space(), up_.capacity()), 0, ec);
        if (ec == asio::error::interrupted) continue;
        if (notReady(ec)) {
          await(waitType::wait_read, waitingRead_);
          break;
        }
        if (ec == asio::error::eof) {
          localEnded_ = true;
          break;
        }
        if (ec) {
          gone_ = true;  // reset by the client
          return 0;
        }
        up_.filled(n);
      }
      // The tunnel's write will wake the pump once it has sent what waits.
      if (outboundFull) return 0;
      ssize_t n = libssh2_channel_write(channel_, up_.data(), up_.size());
      if (n == LIBSSH2_ERROR_EAGAIN) return 0;  // the window is closed until the machine reads
      if (n < 0) {
        if (!channelOnly(n)) return static_cast<int>(n);
        upDone_ = true;  // the machine's side takes no more
        return 0;
      }
      up_.taken(static_cast<std::size_t>(n));
    }
    if (localEnded_ && up_.empty() && !upDone_) {
      int rc = libssh2_channel_send_eof(channel_);
      if (rc == LIBSSH2_ERROR_EAGAIN) return 0;
      if (rc < 0 && !channelOnly(rc)) return rc;
      upDone_ = true;
    }
    return 0;
  }

  int channelFailed(ssize_t code) {
    if (!channelOnly(code)) return static_cast<int>(code);
    gone_ = true;
    return 0;
  }

  static bool notReady(const error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
  }

  // One wait a direction; its end moves the pump.
  void await(waitType what, bool& waiting) {
    if (waiting) return;
    waiting = true;
    socket_.async_wait(what, [this, &waiting, alive = std::weak_ptr<int>(alive_)](const error_code& ec) {
      if (alive.expired() || ec == asio::error::operation_aborted) return;
      waiting = false;
      if (ec) gone_ = true;
      moved_();
    });
  }

  tcp::socket socket_;
  std::uint16_t localPort_;
  std::uint16_t remotePort_;
  std::function<void()> moved_;
  LIBSSH2_CHANNEL* channel_ = nullptr;
  heldBlock up_;    // from the socket, for the channel
  heldBlock down_;  // from the channel, for the socket
  bool waitingRead_ = false;
  bool waitingWrite_ = false;
  bool localEnded_ = false;   // the client has sent its end
  bool upDone_ = false;       // the channel has had its end, or takes no more
  bool remoteEnded_ = false;  // the machine's side has sent its end
  bool shutDown_ = false;     // and the socket has passed it on
  bool gone_ = false;         // the socket failed or the channel closed under it
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// Takes the listeners' connections, opens their channels one at a time (a
// libssh2 session opens one channel at a time), and moves every open one's
// bytes each time something has moved.
class forwardPump {
 public:
  forwardPump(detail::sshTransport& conn, const portForwarding& plan) : conn_(conn), plan_(plan) {}

  ~forwardPump() {
    for (const forwardedListener& port : plan_.ports) port.listener.cancel();
  }
  forwardPump(const forwardPump&) = delete;
  forwardPump& operator=(const forwardPump&) = delete;

  status run(const context& ctx) {
    for (const forwardedListener& port : plan_.ports) acceptFrom(port);
    bool stopped = false;
    conn_.wake = [this] { step(); };
    conn_.moved();
    auto waited = runUntil(ctx, [&] { return brokenBy_.has_value() || stopped; }, [&] { stopped = true; });
    conn_.wake = nullptr;
    // The end is at once: the goodbye is sent with the channels' closes but
    // not waited for.
    conn_.failed = true;
    opening_.clear();
    connections_.clear();
    if (!waited) return waited;
    return fail(*brokenBy_);
  }

 private:
  void acceptFrom(const forwardedListener& port) {
    port.listener.accept([this, &port](core::result<localConnection> taken) {
      if (brokenBy_) return;
      // A failed accept (out of descriptors) loses that one connection only.
      if (taken) {
        connections_.push_back(std::make_unique<forwardedConnection>(std::move(*taken), port.listener.port(),
                                                                     port.remotePort, [this] { conn_.moved(); }));
        opening_.push_back(connections_.back().get());
      }
      acceptFrom(port);
      conn_.moved();
    });
  }

  void step() {
    if (brokenBy_) return;
    if (conn_.tunnelEnded || conn_.sendFailed) return breakOff();
    openNext();
    bool outboundFull = conn_.outbound.size() >= detail::outboundHighWater;
    for (auto it = connections_.begin(); it != connections_.end() && !brokenBy_;) {
      if (int code = (*it)->pump(outboundFull); code != 0) return breakOff();
      if ((*it)->finished() && !isOpening(it->get())) {
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The first connection still without a channel asks for one; the rest wait
  // their turn.
  void openNext() {
    while (!opening_.empty() && !brokenBy_) {
      forwardedConnection& next = *opening_.front();
      LIBSSH2_CHANNEL* channel = libssh2_channel_direct_tcpip_ex(conn_.session, "localhost", next.remotePort(),
                                                                 "127.0.0.1", next.localPort());
      if (!channel) {
        int code = libssh2_session_last_errno(conn_.session);
        if (code == LIBSSH2_ERROR_EAGAIN) return;
        if (code != LIBSSH2_ERROR_CHANNEL_FAILURE) return breakOff();
        opening_.pop_front();
        refuse(next);
        continue;
      }
      next.opened(channel);
      opening_.pop_front();
    }
  }

  void refuse(forwardedConnection& refused) {
    std::string cause = conn_.lastError();
    std::uint16_t port = refused.remotePort();
    connections_.remove_if([&](const auto& c) { return c.get() == &refused; });
    if (plan_.refused) plan_.refused(port, cause);
  }

  bool isOpening(const forwardedConnection* c) const {
    for (const forwardedConnection* waiting : opening_)
      if (waiting == c) return true;
    return false;
  }

  void breakOff() {
    if (brokenBy_) return;
    brokenBy_ = connectionLoss(conn_.state()).value_or(error("ssh: connection lost: " + conn_.failureCause()));
  }

  detail::sshTransport& conn_;
  const portForwarding& plan_;
  std::list<std::unique_ptr<forwardedConnection>> connections_;
  std::deque<forwardedConnection*> opening_;
  std::optional<error> brokenBy_;
};

}  // namespace

status forwardPorts(const context& ctx, sshConnection& connection, const portForwarding& plan) {
  forwardPump pump(*connection.impl_, plan);
  return pump.run(ctx);
}

}  // namespace tw::platform
