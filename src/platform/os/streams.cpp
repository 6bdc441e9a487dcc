#include "platform/os/streams.h"

#include <cerrno>

#include <poll.h>

#include "platform/os/detail/signal_channel.h"
#include "platform/os/detail/write_loop.h"

namespace tw::platform {

using core::fail, core::result, core::status;
using detail::endingSignal, detail::endingSignalArrived, detail::writeEverything;

status writeWhole(byteSink& sink, std::string_view block) {
  return writeEverything(block, [&sink](std::string_view rest) { return sink.write(rest); });
}

namespace {

// How long a reader still has, once a signal has ended the program.
constexpr int endingPatienceMs = 250;

}  // namespace

// Waits until `fd` takes more, or says why not. False when the program is
// ending and the reader has been given up: the caller drops the rest.
bool descriptorSink::waitWritable(int fd) {
  for (;;) {
    bool ending = endingSignalArrived();
    pollfd watched[2] = {{fd, POLLOUT, 0}, {ending ? -1 : endingSignal(), POLLIN, 0}};
    int patience = !ending ? -1 : givenUp_ ? 0 : endingPatienceMs;
    int n = ::poll(watched, 2, patience);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || watched[0].revents != 0) return true;  // writable, or the write tells what is wrong
    if (n == 0) {
      givenUp_ = true;
      return false;
    }
  }
}

result<std::size_t> descriptorSink::write(std::string_view block) {
  if (!descriptor_) descriptor_.emplace(fd_, watchedDescriptor::access::write, name_);
  auto written = writeEverything(block, [this](std::string_view rest) { return writeSome(rest); });
  if (!written) return fail(written.error());
  return block.size();
}

// One write of what is left, after a wait where the descriptor is not ready;
// a reader given up has taken all of it, which is dropped.
result<std::size_t> descriptorSink::writeSome(std::string_view rest) {
  for (;;) {
    auto n = descriptor_->writeSome(rest);
    if (!n) return fail(n.error());
    if (*n && **n > 0) return **n;
    if (!*n && !waitWritable(descriptor_->pollable())) return rest.size();
  }
}

}  // namespace tw::platform
