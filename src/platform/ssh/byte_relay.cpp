#include "platform/ssh/byte_relay.h"

#include <cerrno>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/net/websocket.h"
#include "platform/os/event_loop.h"
#include "platform/os/files.h"

namespace tw::platform {

using core::context, core::error, core::fail, core::result, core::status, core::systemError;
namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using waitType = asio::posix::descriptor_base::wait_type;

// Large enough that a bulk transfer moves in few messages, small enough to
// keep the process's memory low.
constexpr std::size_t block = 64 * 1024;

// A pipe, socket or terminal is waited on with the loop, in non-blocking mode;
// a regular file or a device never blocks and is used as it is.
class endpoint {
 public:
  explicit endpoint(int fd) : fd_(fd) {
    struct stat st {};
    bool waitable = ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || ::isatty(fd));
    if (!waitable) return;
    saved_ = ::fcntl(fd, F_GETFL);
    if (saved_ < 0 || ::fcntl(fd, F_SETFL, saved_ | O_NONBLOCK) != 0) return;
    error_code ec;
    descriptor_.assign(fd, ec);
    watched_ = !ec;
  }

  ~endpoint() {
    if (watched_) {
      error_code ignored;
      descriptor_.cancel(ignored);
      (void)descriptor_.release();  // the descriptor belongs to the caller
    }
    if (saved_ >= 0) ::fcntl(fd_, F_SETFL, saved_);
  }

  endpoint(const endpoint&) = delete;
  endpoint& operator=(const endpoint&) = delete;

  int fd() const { return fd_; }

  // Calls `ready` with true once the descriptor is ready for `what`, or with
  // false when the wait failed; at once, by way of the loop, when it is not watched.
  void await(waitType what, std::function<void(bool)> ready) {
    if (!watched_) {
      asio::post(eventLoop(), [ready = std::move(ready), alive = std::weak_ptr<int>(alive_)] {
        if (!alive.expired()) ready(true);
      });
      return;
    }
    descriptor_.async_wait(what, [ready = std::move(ready), alive = std::weak_ptr<int>(alive_)](const error_code& ec) {
      if (alive.expired() || ec == asio::error::operation_aborted) return;
      ready(!ec);
    });
  }

 private:
  int fd_;
  int saved_ = -1;
  bool watched_ = false;
  asio::posix::stream_descriptor descriptor_{eventLoop()};
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// SIGPIPE ignored from construction to destruction.
class pipeSignalIgnored {
 public:
  pipeSignalIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &saved_);
  }
  ~pipeSignalIgnored() { ::sigaction(SIGPIPE, &saved_, nullptr); }
  pipeSignalIgnored(const pipeSignalIgnored&) = delete;
  pipeSignalIgnored& operator=(const pipeSignalIgnored&) = delete;

 private:
  struct sigaction saved_ {};
};

class relayPump {
 public:
  relayPump(webSocketStream& t, int input, int output) : tunnel_(t), input_(input), output_(output), inBlock_(block, '\0') {}

  result<relayEnd> run(const context& ctx) {
    readInput();
    readTunnel();
    auto waited = runUntil(ctx, [this] { return done_; }, [this] {
      tunnel_.drop();
      done_ = true;
    });
    tunnel_.forgetHandlers();
    if (!waited) return fail(waited.error());
    if (failure_) return fail(*failure_);
    return endedBy_;
  }

 private:
  void end(relayEnd by = relayEnd::local) {
    if (!done_) endedBy_ = by;
    done_ = true;
  }
  void failWith(error e) {
    if (!failure_) failure_ = std::move(e);
    done_ = true;
  }

  // Input to the tunnel, one block at a time: the next read waits until the
  // tunnel has taken the last block.
  void readInput() {
    if (done_) return;
    input_.await(waitType::wait_read, [this](bool ready) {
      if (done_) return;
      if (!ready) return end();
      ssize_t n;
      do {
        n = ::read(input_.fd(), inBlock_.data(), inBlock_.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return readInput();
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return end();
      if (n < 0) return failWith(systemError("read", "standard input"));
      // A write that the tunnel refused stops the input, and the tunnel's
      // read, under way or next once the output has taken its block, ends the
      // relay: the service may have closed in order while the write was under
      // way, or the connection broke and the read holds its cause (the stream
      // gives its first failure to one operation and a bare cancellation to
      // the others).
      tunnel_.write(inBlock_.substr(0, static_cast<std::size_t>(n)), [this](status sent) {
        if (sent) readInput();
      });
    });
  }

  // The tunnel to the output: the next read waits until the output has taken
  // everything, so a slow reader holds the service back instead of filling memory.
  void readTunnel() {
    if (done_) return;
    tunnel_.read([this](result<std::string_view> got) {
      if (done_) return;
      if (!got) return failWith(got.error());
      if (got->empty()) return end(relayEnd::service);
      outBlock_.assign(*got);
      written_ = 0;
      writeOutput();
    });
  }

  void writeOutput() {
    while (written_ < outBlock_.size()) {
      ssize_t n = ::write(output_.fd(), outBlock_.data() + written_, outBlock_.size() - written_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        output_.await(waitType::wait_write, [this](bool ready) {
          if (done_) return;
          if (!ready) return end();
          writeOutput();
        });
        return;
      }
      // The reader has gone: nobody is left to serve.
      if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return end();
      if (n < 0) return failWith(systemError("write", "standard output"));
      written_ += static_cast<std::size_t>(n);
    }
    readTunnel();
  }

  webSocketStream& tunnel_;
  endpoint input_;
  endpoint output_;
  std::string inBlock_;
  std::string outBlock_;
  std::size_t written_ = 0;
  bool done_ = false;
  relayEnd endedBy_ = relayEnd::local;
  std::optional<error> failure_;
};

}  // namespace

result<relayEnd> relay(const context& ctx, webSocketStream& t, int input, int output) {
  pipeSignalIgnored ignored;
  relayPump pump(t, input, output);
  return pump.run(ctx);
}

}  // namespace tw::platform
