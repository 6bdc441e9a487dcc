#include "platform/os/watched_descriptor.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/os/event_loop.h"
#include "platform/os/files.h"

namespace tw::platform {

using core::fail, core::result, core::systemError;

namespace asio = boost::asio;
using error_code = boost::system::error_code;

namespace {

// What a pipe with room for more takes in one write without blocking.
constexpr std::size_t pipeSafeBlock = PIPE_BUF;

bool grants(int fd, watchedDescriptor::access way) {
  int mode = ::fcntl(fd, F_GETFL) & O_ACCMODE;
  if (way == watchedDescriptor::access::read) return mode == O_RDONLY || mode == O_RDWR;
  return mode == O_WRONLY || mode == O_RDWR;
}

// A second open file of what `fd` refers to, for this access only (never
// more than the descriptor itself grants), that does not block.
fileDescriptor reopenNonBlocking(int fd, watchedDescriptor::access way) {
  if (!grants(fd, way)) return {};
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  int flags = way == watchedDescriptor::access::read ? O_RDONLY : O_WRONLY;
  return fileDescriptor(::open(path.c_str(), flags | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
}

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

}  // namespace

namespace {

// The wait on the event loop, made at the first await. Asio puts whatever
// it waits on in non-blocking mode, so the loop waits on an epoll instance of
// the program's own, readable while the descriptor is ready (none for one
// that is never waited on), and never on the descriptor itself.
struct loopWait {
  loopWait(int fd, watchedDescriptor::access way) {
    if (fd < 0) return;
    fileDescriptor poller(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event interest{};
    interest.events = way == watchedDescriptor::access::read ? EPOLLIN : EPOLLOUT;
    interest.data.fd = fd;
    if (!poller.valid() || ::epoll_ctl(poller.get(), EPOLL_CTL_ADD, fd, &interest) != 0) return;
    error_code ec;
    descriptor.assign(poller.get(), ec);
    if (!ec) (void)poller.release();  // closed with the stream descriptor
  }
  ~loopWait() {
    error_code ignored;
    descriptor.cancel(ignored);
  }
  asio::posix::stream_descriptor descriptor{eventLoop()};
  std::shared_ptr<int> alive = std::make_shared<int>(0);
};

}  // namespace

struct watchedDescriptor::impl {
  enum class way { asIs, ownFile, socket, afterPoll };
  impl(int fd, access way, std::string_view name) : fd(fd), direction(way), name(name) {}
  int pollable() const { return own.valid() ? own.get() : fd; }
  bool readyNow() const;

  int fd;
  access direction;
  std::string_view name;
  way kind = way::asIs;
  bool waitable = false;
  fileDescriptor own;
  std::unique_ptr<loopWait> wait;
};

watchedDescriptor::watchedDescriptor(int fd, access way, std::string_view name)
    : impl_(std::make_unique<impl>(fd, way, name)) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;  // the calls themselves say what is wrong
  if (S_ISSOCK(st.st_mode)) {
    impl_->kind = impl::way::socket;
  } else if (S_ISFIFO(st.st_mode) || ::isatty(fd)) {
    impl_->own = reopenNonBlocking(fd, way);
    impl_->kind = impl_->own.valid() ? impl::way::ownFile : impl::way::afterPoll;
  }
  impl_->waitable = impl_->kind != impl::way::asIs;
}

watchedDescriptor::~watchedDescriptor() = default;

bool watchedDescriptor::waitable() const { return impl_->waitable; }
int watchedDescriptor::pollable() const { return impl_->pollable(); }

// Only a descriptor used as it is, though it may block, needs poll(2) first.
bool watchedDescriptor::impl::readyNow() const {
  if (kind != way::afterPoll) return true;
  pollfd watched{fd, static_cast<short>(direction == access::read ? POLLIN : POLLOUT), 0};
  int n;
  do {
    n = ::poll(&watched, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n != 0;  // ready, or the call itself tells what is wrong
}

result<std::optional<std::size_t>> watchedDescriptor::readSome(std::span<char> into) {
  const impl& d = *impl_;
  if (!d.readyNow()) return std::nullopt;
  ssize_t n;
  do {
    n = d.kind == impl::way::socket ? ::recv(d.fd, into.data(), into.size(), MSG_DONTWAIT)
                                   : ::read(d.pollable(), into.data(), into.size());
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return static_cast<std::size_t>(n);
  if (wouldBlock()) return std::nullopt;
  return fail(systemError("read", d.name));
}

result<std::optional<std::size_t>> watchedDescriptor::writeSome(std::string_view bytes) {
  const impl& d = *impl_;
  if (!d.readyNow()) return std::nullopt;
  std::size_t want = d.kind == impl::way::afterPoll ? std::min(bytes.size(), pipeSafeBlock) : bytes.size();
  ssize_t n;
  do {
    n = d.kind == impl::way::socket ? ::send(d.fd, bytes.data(), want, MSG_DONTWAIT)
                                   : ::write(d.pollable(), bytes.data(), want);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return static_cast<std::size_t>(n);
  if (wouldBlock()) return std::nullopt;
  return fail(systemError("write", d.name));
}

void watchedDescriptor::await(std::function<void(bool)> ready) {
  impl& d = *impl_;
  if (!d.wait) d.wait = std::make_unique<loopWait>(d.waitable ? d.pollable() : -1, d.direction);
  std::weak_ptr<int> alive = d.wait->alive;
  if (!d.waitable || !d.wait->descriptor.is_open()) {
    asio::post(eventLoop(), [ready = std::move(ready), alive] {
      if (!alive.expired()) ready(true);
    });
    return;
  }
  d.wait->descriptor.async_wait(asio::posix::descriptor_base::wait_read, [ready = std::move(ready), alive](const error_code& ec) {
    if (alive.expired() || ec == asio::error::operation_aborted) return;
    ready(!ec);
  });
}

}  // namespace tw::platform
