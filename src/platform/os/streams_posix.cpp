#include "platform/os/streams.h"

#include <cerrno>

#include <poll.h>

#include "platform/os/detail/signal_channel.h"
#include "platform/os/detail/write_loop.h"
#include "platform/os/watched_descriptor.h"

namespace tw::platform {

using core::fail, core::result;
using detail::endingSignal, detail::endingSignalArrived, detail::writeEverything;

namespace {

// How long a reader still has, once a signal has ended the program.
constexpr int endingPatienceMs = 250;

}  // namespace

struct descriptorSink::impl {
  impl(int fd, std::string_view name) : fd(fd), name(name) {}
  result<std::size_t> writeSome(std::string_view rest);
  bool waitWritable(int fd);

  int fd;
  std::string_view name;
  std::optional<watchedDescriptor> descriptor;  // made at the first write
  bool givenUp = false;
};

descriptorSink::descriptorSink(int fd, std::string_view name) : impl_(std::make_unique<impl>(fd, name)) {}
descriptorSink::~descriptorSink() = default;

// Waits until `fd` takes more, or says why not. False when the program is
// ending and the reader has been given up: the caller drops the rest.
bool descriptorSink::impl::waitWritable(int fd) {
  for (;;) {
    bool ending = endingSignalArrived();
    pollfd watched[2] = {{fd, POLLOUT, 0}, {ending ? -1 : endingSignal(), POLLIN, 0}};
    int patience = !ending ? -1 : givenUp ? 0 : endingPatienceMs;
    int n = ::poll(watched, 2, patience);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || watched[0].revents != 0) return true;  // writable, or the write tells what is wrong
    if (n == 0) {
      givenUp = true;
      return false;
    }
  }
}

result<std::size_t> descriptorSink::write(std::string_view block) {
  if (!impl_->descriptor) impl_->descriptor.emplace(impl_->fd, watchedDescriptor::access::write, impl_->name);
  auto written = writeEverything(block, [this](std::string_view rest) { return impl_->writeSome(rest); });
  if (!written) return fail(written.error());
  return block.size();
}

// One write of what is left, after a wait where the descriptor is not ready;
// a reader given up has taken all of it, which is dropped.
result<std::size_t> descriptorSink::impl::writeSome(std::string_view rest) {
  for (;;) {
    auto n = descriptor->writeSome(rest);
    if (!n) return fail(n.error());
    if (*n && **n > 0) return **n;
    if (!*n && !waitWritable(descriptor->pollable())) return rest.size();
  }
}

}  // namespace tw::platform
