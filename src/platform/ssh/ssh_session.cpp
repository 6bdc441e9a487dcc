// The session channel and its pump over the transport (ssh_transport.cpp).
#include "platform/ssh/ssh_session.h"

#include <algorithm>

#include <libssh2.h>

#include <boost/asio/steady_timer.hpp>

#include "platform/os/event_loop.h"
#include "platform/os/watched_descriptor.h"
#include "platform/ssh/detail/ssh_transport.h"

namespace tw::platform {

using core::context, core::error, core::fail, core::result;
using detail::sshChannelState, detail::sshTransport;

using boost::system::error_code;

namespace {

constexpr std::size_t block = 64 * 1024;
// What the server may send before it waits for more window: a download runs
// at most a window per round trip, so 8 MiB keeps 100 MiB/s at 80 ms and
// 40 MiB/s at 200 ms. A larger window only fills the path's queues: with
// 32 MiB the server's bursts overflowed them and the losses halved the rate
// (64 MiB down at 20 ms: 2.3 s with 32 MiB, 1.35 s with 8 MiB, 2.2 s with
// 16 MiB; at 80 ms 4.0, 3.4 and 3.3 s; 2 MiB, OpenSSH's own, 4.6 s at 80 ms).
// The bytes in flight sit in the network's buffers, not in ours (bounded by
// the high-water marks).
constexpr std::uint32_t channelWindow = 8 * 1024 * 1024;
// Once the output cannot be written, the remote command still gets this long
// to end by itself, so that its exit status (which takes precedence) arrives;
// then the channel is closed, so that a command with endless output cannot
// keep the session going.
constexpr auto outputFailureGrace = std::chrono::seconds(2);

// A wait on the session that ctx ended (an interrupt, a deadline) keeps its
// words for the caller; any other says that it is the SSH layer's.
error sessionWaitFailure(const error& e) {
  if (e.cancelled || e.deadlineExceeded) return e;
  return e.wrap("ssh: ");
}

// The remote side's standard input, read in blocks: a pipe, socket or
// terminal once it is readable, by the policy of watched_descriptor.h; a
// regular file or a device when more input is wanted.
class inputReader {
 public:
  inputReader(byteSource in, std::function<void()> ready)
      : in_(in), ready_(std::move(ready)), descriptor_(in.fd, watchedDescriptor::access::read, "standard input") {
    left_ = in.limit;
    if (in.fd < 0) ended_ = true;
  }

  std::string_view pending() const { return std::string_view(data_).substr(offset_); }
  void consumed(std::size_t n) {
    offset_ += n;
    if (offset_ == data_.size()) {
      data_.clear();
      offset_ = 0;
    }
  }
  bool ended() const { return ended_ && pending().empty(); }
  bool endRequested() const { return endRequested_; }

  // More input, when none is pending: at once from a file, or after a wait.
  void want() {
    if (ended_ || waiting_ || !pending().empty()) return;
    if (left_ && *left_ == 0) {
      ended_ = true;
      return;
    }
    if (!descriptor_.waitable()) return readBlock();
    waiting_ = true;
    descriptor_.await([this](bool ready) {
      waiting_ = false;
      if (ready) {
        readBlock();
      } else {
        ended_ = true;
      }
      ready_();
    });
  }

 private:
  // Into the same buffer each time, without clearing it first: the read
  // fills what counts.
  void readBlock() {
    std::size_t want = block;
    if (left_) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *left_));
    auto n = readInto(descriptor_, data_, want);
    // The end, or an input that cannot be read: either way the remote side sees its end.
    if (!n || (*n && **n == 0)) ended_ = true;
    if (left_ && !data_.empty()) *left_ -= data_.size();
    if (in_.filter && !data_.empty() && in_.filter->pass(data_)) endRequested_ = ended_ = true;
  }

  byteSource in_;
  std::function<void()> ready_;
  std::optional<std::uint64_t> left_;
  bool waiting_ = false;
  bool ended_ = false;
  bool endRequested_ = false;
  std::string data_;
  std::size_t offset_ = 0;
  watchedDescriptor descriptor_;
};

}  // namespace

// The session channel on its transport.
struct detail::sshChannelState {
  sshChannelState(sshTransport& c, LIBSSH2_CHANNEL* ch) : conn(c), channel(ch) {}

  sshTransport& conn;
  LIBSSH2_CHANNEL* channel;
  std::optional<windowSize> nextWindow;    // a size still to be sent
  std::optional<windowSize> windowInFlight;  // the size of a request libssh2 is part way through

  result<reply> request(const context& ctx, const std::function<int()> step) {
    auto rc = conn.drive(ctx, step);
    if (!rc) return fail(sessionWaitFailure(rc.error()));
    if (*rc == 0) return reply::accepted;
    if (*rc == LIBSSH2_ERROR_CHANNEL_REQUEST_DENIED) return reply::refused;
    conn.failed = true;
    return fail(conn.callFailure());
  }

  // A libssh2 call that would block must be repeated with the same size.
  void sendWindowChange() {
    if (!windowInFlight) windowInFlight = std::exchange(nextWindow, std::nullopt);
    if (!windowInFlight) return;
    auto [columns, rows] = *windowInFlight;
    int rc = libssh2_channel_request_pty_size_ex(channel, columns, rows, columns * 8, rows * 8);
    if (rc != LIBSSH2_ERROR_EAGAIN) windowInFlight.reset();
  }

  ~sshChannelState() {
    // Once the remote side has closed too, the channel can go now; otherwise
    // the session's free takes it with it.
    if (libssh2_channel_close(channel) != LIBSSH2_ERROR_EAGAIN) libssh2_channel_free(channel);
  }
};

namespace {

// Moves the session's streams until the remote side has finished: output
// and error to their writers, input to the remote side, its end once reached.
class sessionPump {
 public:
  sessionPump(sshChannelState& ch, byteSource in, byteSink& output, byteSink& errors)
      : ch_(ch), conn_(ch.conn), input_(in, [this] { conn_.moved(); }), output_(output), errors_(errors) {}

  remoteEnd run(const context& ctx) {
    bool stopped = false;
    conn_.wake = [this] { step(); };
    conn_.moved();
    (void)runUntil(
        ctx, [&] { return finished_ || broken_ || stopped || input_.endRequested(); }, [&] { stopped = true; });
    conn_.wake = nullptr;
    remoteEnd end;
    end.outputError = outputError_;
    end.endedHere = input_.endRequested() && !finished_;
    if (finished_) {
      readExit(end);
    } else if (stopped) {
      conn_.failed = true;  // an interrupt: the session ends without its exit status
    } else if (!end.endedHere) {
      end.transportError = brokenBy_ ? brokenBy_ : connectionLoss(conn_.state());
      conn_.failed = true;
    }
    return end;
  }

 private:
  void step() {
    if (finished_ || broken_) return;
    drain(stream::output);
    drain(stream::errors);
    sendInput();
    ch_.sendWindowChange();
    if (closing_ && libssh2_channel_close(ch_.channel) != LIBSSH2_ERROR_EAGAIN) closing_ = false;
    checkFinished();
  }

  enum class stream { output, errors };

  // Reads what has arrived on one stream. After the output sink has failed,
  // the rest is read and dropped, so that the channel can still wind down; a
  // failed error sink only loses what it could not take.
  void drain(stream which) {
    bool isOutput = which == stream::output;
    int id = isOutput ? 0 : SSH_EXTENDED_DATA_STDERR;
    byteSink& to = isOutput ? output_ : errors_;
    for (;;) {
      ssize_t n = libssh2_channel_read_ex(ch_.channel, id, buffer_, sizeof buffer_);
      if (n == LIBSSH2_ERROR_EAGAIN || n == 0) return;
      if (n < 0) return breakOff();
      if (isOutput && outputError_) continue;
      auto written = writeWhole(to, std::string_view(buffer_, static_cast<std::size_t>(n)));
      if (!written && isOutput) {
        outputError_ = written.error();
        startGrace();
      }
    }
  }

  void sendInput() {
    while (!inputDone_) {
      if (input_.pending().empty()) input_.want();
      auto data = input_.pending();
      if (data.empty()) {
        if (!input_.ended()) return;
        if (libssh2_channel_send_eof(ch_.channel) == LIBSSH2_ERROR_EAGAIN) return;
        inputDone_ = true;
        return;
      }
      if (conn_.outbound.size() >= detail::outboundHighWater) return;
      ssize_t n = libssh2_channel_write_ex(ch_.channel, 0, data.data(), data.size());
      if (n == LIBSSH2_ERROR_EAGAIN) return;
      if (n < 0) {
        inputDone_ = true;  // the remote side takes no more input
        return;
      }
      input_.consumed(static_cast<std::size_t>(n));
    }
  }

  void startGrace() {
    grace_.expires_after(outputFailureGrace);
    grace_.async_wait([this, alive = std::weak_ptr<int>(alive_)](const error_code& ec) {
      if (ec || alive.expired()) return;
      closing_ = true;
      conn_.moved();
    });
  }

  // Finished once the remote side has sent its end and closed the channel.
  void checkFinished() {
    if (!libssh2_channel_eof(ch_.channel)) return;
    int rc = libssh2_channel_wait_closed(ch_.channel);
    if (rc == 0) finished_ = true;
    else if (rc != LIBSSH2_ERROR_EAGAIN) breakOff();
  }

  // The transport failed under a channel call: why, before a later call
  // replaces libssh2's error.
  void breakOff() {
    broken_ = true;
    if (!brokenBy_) brokenBy_ = connectionLoss(conn_.state());
  }

  // libssh2 (1.10 and 1.11 alike) cannot tell an exit status of 0 from none
  // at all. A channel that the remote side closed in order, over a working
  // transport, counts as having reported its status: SSH servers send the
  // status (or the signal) before they close the channel of a finished
  // command. A connection that ends any other way never gets here.
  void readExit(remoteEnd& end) {
    char* signal = nullptr;
    std::size_t length = 0;
    libssh2_channel_get_exit_signal(ch_.channel, &signal, &length, nullptr, nullptr, nullptr, nullptr);
    if (signal) {
      end.exitSignal = std::string(signal, length);
      libssh2_free(conn_.session, signal);
      return;
    }
    end.exitStatus = libssh2_channel_get_exit_status(ch_.channel);
  }

  sshChannelState& ch_;
  sshTransport& conn_;
  inputReader input_;
  byteSink& output_;
  byteSink& errors_;
  std::optional<error> outputError_;
  bool inputDone_ = false;
  bool closing_ = false;
  bool finished_ = false;
  bool broken_ = false;
  std::optional<error> brokenBy_;
  boost::asio::steady_timer grace_{eventLoop()};
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  char buffer_[block];
};

}  // namespace

LIBSSH2_CHANNEL* sshTransport::openSessionChannel() {
  return libssh2_channel_open_ex(session, "session", sizeof "session" - 1, channelWindow,
                                 LIBSSH2_CHANNEL_PACKET_DEFAULT, nullptr, 0);
}

result<std::unique_ptr<sshChannel>> sshConnection::openSession(const context& ctx) {
  sshTransport& s = *impl_;
  LIBSSH2_CHANNEL* channel = nullptr;
  // Finishes the open that the handshake sent, if it sent one.
  auto opened = s.drive(ctx, [&] {
    channel = s.openSessionChannel();
    return channel ? 0 : libssh2_session_last_errno(s.session);
  });
  if (!opened) return fail(sessionWaitFailure(opened.error()));
  if (*opened != 0) {
    s.failed = true;
    return fail(s.callFailure());
  }
  return std::unique_ptr<sshChannel>(new sshChannel(std::make_unique<sshChannelState>(s, channel)));
}

sshChannel::sshChannel(std::unique_ptr<sshChannelState> i) : impl_(std::move(i)) {}
sshChannel::~sshChannel() = default;

result<reply> sshChannel::exec(const context& ctx, const std::string& command) {
  return impl_->request(ctx, [&] {
    return libssh2_channel_process_startup(impl_->channel, "exec", sizeof "exec" - 1, command.data(),
                                           static_cast<unsigned>(command.size()));
  });
}

result<reply> sshChannel::requestPty(const context& ctx, const std::string& term, windowSize size,
                                     const std::string& modes) {
  return impl_->request(ctx, [&] {
    return libssh2_channel_request_pty_ex(impl_->channel, term.data(), static_cast<unsigned>(term.size()),
                                          modes.data(), static_cast<unsigned>(modes.size()), size.columns, size.rows,
                                          size.columns * 8, size.rows * 8);
  });
}

result<reply> sshChannel::shell(const context& ctx) {
  return impl_->request(
      ctx, [&] { return libssh2_channel_process_startup(impl_->channel, "shell", sizeof "shell" - 1, nullptr, 0); });
}

void sshChannel::windowChange(windowSize size) {
  impl_->nextWindow = size;
  impl_->sendWindowChange();
  impl_->conn.flush();
}

remoteEnd sshChannel::run(const context& ctx, byteSource input, byteSink& output, byteSink& errors) {
  sessionPump pump(*impl_, input, output, errors);
  return pump.run(ctx);
}

}  // namespace tw::platform
