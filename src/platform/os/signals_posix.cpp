#include "platform/os/signals.h"

#include <array>
#include <bitset>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/os/detail/signal_channel.h"
#include "platform/os/event_loop.h"

namespace tw::platform {

using detail::signalCatcher, detail::signalEnds;

namespace {

// Shared with the signal handler, so plain descriptors and flags; the pipes
// are made before the first handler is installed and live as long as the
// process.
int notePipe[2] = {-1, -1};    // one byte per signal, read on the loop
int endingPipe[2] = {-1, -1};  // written once, never read: see endingSignal()
volatile std::sig_atomic_t endsProgram[NSIG] = {};
volatile std::sig_atomic_t ending = 0;

void noteSignal(int signal) {
  int saved = errno;
  auto number = static_cast<unsigned char>(signal);
  (void)!::write(notePipe[1], &number, 1);  // a full pipe already holds a note to hand over
  if (endsProgram[signal] && !ending) {
    ending = 1;
    (void)!::write(endingPipe[1], "!", 1);
  }
  errno = saved;
}

bool makePipe(int (&ends)[2]) { return ::pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0; }

// The catchers of all signals and the one reader of their notes.
class signalChannel {
 public:
  static signalChannel& get() {
    static signalChannel channel;
    return channel;
  }

  std::uint64_t add(const std::vector<int>& signals, signalEnds ends, std::function<void(int)> arrived) {
    // Without its pipes (no descriptors left at start) a signal keeps its own action.
    for (int s : signals) {
      if (s <= 0 || s >= NSIG || !reader_.is_open()) continue;
      if (ends == signalEnds::program) endsProgram[s] = 1;
      if (count_[s]++ > 0) continue;
      struct sigaction note {};
      note.sa_handler = noteSignal;
      sigfillset(&note.sa_mask);
      note.sa_flags = 0;  // no SA_RESTART: a write blocked on a reader that stopped returns
      ::sigaction(s, &note, &previous_[s]);
    }
    std::uint64_t id = catchers_.add(signals, std::move(arrived));
    arm();
    return id;
  }

  void remove(std::uint64_t id) {
    auto signals = catchers_.remove(id);
    if (!signals) return;
    for (int s : *signals) {
      if (s <= 0 || s >= NSIG || !reader_.is_open() || --count_[s] > 0) continue;
      if (ending && endsProgram[s]) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(s, &ignore, nullptr);
      } else {
        endsProgram[s] = 0;
        ::sigaction(s, &previous_[s], nullptr);
      }
    }
    if (catchers_.empty()) {
      boost::system::error_code ignored;
      reader_.cancel(ignored);
    }
  }

 private:
  signalChannel() {
    if (!makePipe(notePipe) || !makePipe(endingPipe)) return;
    boost::system::error_code ec;
    reader_.assign(notePipe[0], ec);
  }

  void arm() {
    if (armed_ || catchers_.empty()) return;
    armed_ = true;
    reader_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                       [this](const boost::system::error_code& ec) { deliver(ec); });
  }

  void deliver(const boost::system::error_code& ec) {
    armed_ = false;
    if (ec && ec != boost::asio::error::operation_aborted) return;
    std::bitset<NSIG> seen;
    unsigned char notes[256];
    ssize_t n;
    while ((n = ::read(notePipe[0], notes, sizeof notes)) > 0)
      for (ssize_t i = 0; i < n; ++i) seen.set(notes[i] % NSIG);
    arm();
    catchers_.handOver(NSIG, [&](int s) { return seen[static_cast<std::size_t>(s)]; });
  }

  boost::asio::posix::stream_descriptor reader_{eventLoop()};
  detail::signalCatchers catchers_;
  std::array<int, NSIG> count_{};
  std::array<struct sigaction, NSIG> previous_{};
  bool armed_ = false;
};

}  // namespace

struct signalCatcher::impl {
  std::uint64_t id;
};

signalCatcher::signalCatcher(const std::vector<int>& signals, signalEnds ends, std::function<void(int)> arrived)
    : impl_(std::make_unique<impl>(impl{signalChannel::get().add(signals, ends, std::move(arrived))})) {}

signalCatcher::~signalCatcher() { signalChannel::get().remove(impl_->id); }

int detail::endingSignal() { return endingPipe[0]; }
bool detail::endingSignalArrived() { return ending != 0; }

// Every signal that ends the process by default and can be caught, but
// SIGINT (the interrupt's own watch) and SIGPIPE (see pipeSignalIgnored).
std::vector<int> detail::watchedSignals(signalWatch::watched which) {
  if (which == signalWatch::watched::interrupt) return {SIGINT};
  return {SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU};
}

namespace {

// The holders of the ignored SIGPIPE, and the action it had before the first.
int pipeHolders = 0;
struct sigaction pipeBefore {};

}  // namespace

pipeSignalIgnored::pipeSignalIgnored() {
  if (pipeHolders++ > 0) return;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &pipeBefore);
}

pipeSignalIgnored::pipeSignalIgnored(pipeSignalIgnored&& other) noexcept : held_(std::exchange(other.held_, false)) {}

pipeSignalIgnored::~pipeSignalIgnored() {
  if (!held_ || --pipeHolders > 0) return;
  ::sigaction(SIGPIPE, &pipeBefore, nullptr);
}

}  // namespace tw::platform
