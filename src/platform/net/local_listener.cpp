#include "platform/net/local_listener.h"

#include <cerrno>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/system_error.h"
#include "platform/os/event_loop.h"

namespace tw::platform {

using core::error, core::fail, core::result, core::systemReason;

namespace {

// Room for the connections a browser opens at once, and more.
constexpr int backlog = 128;
// Out of descriptors or memory, a waiting connection stays waiting and the
// socket stays readable: the next try comes after this pause, not at once.
constexpr auto scarcityPause = std::chrono::milliseconds(100);

error listenFailure(std::uint16_t port, std::string_view step, int errnoValue) {
  return error::system("listen tcp 127.0.0.1:" + std::to_string(port) + ": " + std::string(step) + ": " +
                           systemReason(errnoValue),
                       errnoValue);
}

}  // namespace

struct localListener::impl {
  impl(fileDescriptor s, std::uint16_t p) : socket(std::move(s)), port(p) {}

  ~impl() {
    boost::system::error_code ignored;
    pause.cancel();
    watch.cancel(ignored);
    (void)watch.release();  // the socket closes itself
  }

  fileDescriptor socket;
  std::uint16_t port;
  boost::asio::posix::stream_descriptor watch{eventLoop()};
  boost::asio::steady_timer pause{eventLoop()};
  std::shared_ptr<int> alive = std::make_shared<int>(0);

  // The connection waiting, or why none could be taken.
  result<fileDescriptor> takeOne() {
    int fd = ::accept4(socket.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return fileDescriptor(fd);
    return fail(listenFailure(port, "accept", errno));
  }

  void await(acceptDone accepted) {
    watch.async_wait(boost::asio::posix::descriptor_base::wait_read,
                     [this, accepted = std::move(accepted), alive = std::weak_ptr<int>(alive)](
                         const boost::system::error_code& ec) mutable {
                       if (alive.expired() || ec == boost::asio::error::operation_aborted) return;
                       if (ec) return accepted(fail(listenFailure(port, "accept", ec.value())));
                       auto taken = takeOne();
                       int reason = taken ? 0 : taken.error().systemErrno;
                       if (passing(reason)) return await(std::move(accepted));
                       if (scarce(reason)) return awaitLater(std::move(accepted));
                       accepted(std::move(taken));
                     });
  }

  void awaitLater(acceptDone accepted) {
    pause.expires_after(scarcityPause);
    pause.async_wait([this, accepted = std::move(accepted), alive = std::weak_ptr<int>(alive)](
                         const boost::system::error_code& ec) mutable {
      if (alive.expired() || ec) return;
      await(std::move(accepted));
    });
  }

  static bool scarce(int reason) {
    return reason == EMFILE || reason == ENFILE || reason == ENOBUFS || reason == ENOMEM;
  }

  // Another taker got there first, or the client gave up before it was
  // taken: the next connection is waited for.
  static bool passing(int reason) {
    return reason == EAGAIN || reason == EWOULDBLOCK || reason == ECONNABORTED || reason == EINTR;
  }
};

result<std::unique_ptr<localListener>> localListener::open(std::uint16_t port) {
  fileDescriptor s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.valid()) return fail(listenFailure(port, "socket", errno));
  // A port that the last run left in TIME_WAIT is free again; one that
  // another socket listens on still is not.
  int on = 1;
  (void)::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return fail(listenFailure(port, "bind", errno));
  if (::listen(s.get(), backlog) != 0) return fail(listenFailure(port, "listen", errno));
  auto state = std::make_unique<impl>(std::move(s), port);
  boost::system::error_code ec;
  state->watch.assign(state->socket.get(), ec);
  if (ec) return fail(listenFailure(port, "watch", ec.value()));
  return std::make_unique<localListener>(std::move(state));
}

localListener::localListener(std::unique_ptr<impl> i) : impl_(std::move(i)) {}
localListener::~localListener() = default;

void localListener::cancel() {
  boost::system::error_code ignored;
  impl_->pause.cancel();
  impl_->watch.cancel(ignored);
}

std::uint16_t localListener::port() const { return impl_->port; }

void localListener::accept(acceptDone accepted) { impl_->await(std::move(accepted)); }

}  // namespace tw::platform
