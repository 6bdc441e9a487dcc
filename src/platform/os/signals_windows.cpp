// Windows has no signals of the POSIX kind for a console program: Ctrl-C,
// Ctrl-Break and the console's close come as console control events, which
// the system hands to a handler on a thread of its own. They are the
// program's signals under the numbers whose statuses the program's entry
// gives: Ctrl-C is SIGINT (130), Ctrl-Break and the end of the session
// (log-off, shutdown) SIGTERM (143), and the console's close SIGHUP's 1
// (129), as a terminal's close is on POSIX systems. The C runtime's signal()
// is not used: one handler, one channel.
#include "platform/os/signals.h"

#include <array>
#include <bitset>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "platform/os/detail/console_windows.h"
#include "platform/os/detail/signal_channel.h"
#include "platform/os/event_loop.h"

namespace tw::platform {

using detail::signalCatcher, detail::signalEnds;

namespace {

constexpr int hangUp = 1;  // SIGHUP's number, which Windows does not define
constexpr int windowChange = 28;  // SIGWINCH's number on Linux, for the channel's own use
constexpr int signalLimit = 32;

int signalOf(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return SIGINT;
    case CTRL_CLOSE_EVENT:
      return hangUp;
    default:
      return SIGTERM;  // Ctrl-Break, log-off, shutdown
  }
}

bool inRange(int s) { return s > 0 && s < signalLimit; }

// The catchers of all signals. The control handler and the console's input
// reader raise signals from their own threads; the catchers are called on
// the loop, where they are added and removed.
class signalChannel {
 public:
  // What became of a raised signal.
  enum class raised { caught, ignored, unwatched };

  // Never destroyed: the control handler may run while the process exits.
  static signalChannel& get() {
    static signalChannel* channel = new signalChannel;
    return *channel;
  }

  std::uint64_t add(const std::vector<int>& signals, signalEnds ends, std::function<void(int)> arrived) {
    {
      std::lock_guard held(lock_);
      for (int s : signals) {
        if (!inRange(s)) continue;
        if (ends == signalEnds::program) endsProgram_[s] = true;
        ++count_[s];
        ignored_[s] = false;
      }
    }
    // While anything is caught, the loop waits for it, as it waits on the
    // signal pipe elsewhere.
    if (catchers_.empty()) keepLoop_.emplace(boost::asio::make_work_guard(eventLoop()));
    return catchers_.add(signals, std::move(arrived));
  }

  void remove(std::uint64_t id) {
    auto signals = catchers_.remove(id);
    if (!signals) return;
    {
      std::lock_guard held(lock_);
      for (int s : *signals) {
        if (!inRange(s) || --count_[s] > 0) continue;
        // Once a signal has ended the program, a later one must not end the
        // process before it has reported and exited by itself.
        if (ending_ && endsProgram_[s]) {
          ignored_[s] = true;
        } else {
          endsProgram_[s] = false;
        }
      }
    }
    if (catchers_.empty()) keepLoop_.reset();
  }

  // From any thread: notes the signal for its catchers, to be handed over on
  // the loop. Signals that come while one is to be handed over merge with it.
  raised raise(int s) {
    if (!inRange(s)) return raised::unwatched;
    std::lock_guard held(lock_);
    if (count_[s] == 0) return ignored_[s] ? raised::ignored : raised::unwatched;
    pending_.set(static_cast<std::size_t>(s));
    if (endsProgram_[s]) ending_ = true;
    if (!posted_) {
      posted_ = true;
      boost::asio::post(eventLoop(), [this] { deliver(); });
    }
    return raised::caught;
  }

 private:
  signalChannel() { ::SetConsoleCtrlHandler(detail::consoleControl, TRUE); }

  void deliver() {
    std::bitset<signalLimit> seen;
    {
      std::lock_guard held(lock_);
      seen = std::exchange(pending_, {});
      posted_ = false;
    }
    catchers_.handOver(signalLimit, [&](int s) { return seen[static_cast<std::size_t>(s)]; });
  }

  std::mutex lock_;  // guards what the other threads see: the counts and flags below
  std::array<int, signalLimit> count_{};
  std::array<bool, signalLimit> endsProgram_{};
  std::array<bool, signalLimit> ignored_{};
  bool ending_ = false;
  std::bitset<signalLimit> pending_;
  bool posted_ = false;

  // The loop's own.
  detail::signalCatchers catchers_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keepLoop_;
};

}  // namespace

BOOL WINAPI detail::consoleControl(DWORD event) {
  bool closing = event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT;
  auto what = signalChannel::get().raise(signalOf(event));
  if (what == signalChannel::raised::unwatched) {
    // The system's own handler ends the process at once.
    restoreConsoleAsFound();
    return FALSE;
  }
  // For a close, log-off or shutdown the system ends the process as soon as
  // the handler returns; so it waits here while the program puts the
  // terminal back and ends by itself (or the system's grace runs out).
  if (closing) ::Sleep(INFINITE);
  return TRUE;
}

void detail::watchConsoleControl() { (void)signalChannel::get(); }

void detail::noteWindowChange() { (void)signalChannel::get().raise(windowChange); }

int detail::windowChangeSignal() { return windowChange; }

struct signalCatcher::impl {
  std::uint64_t id;
};

signalCatcher::signalCatcher(const std::vector<int>& signals, signalEnds ends, std::function<void(int)> arrived)
    : impl_(std::make_unique<impl>(impl{signalChannel::get().add(signals, ends, std::move(arrived))})) {}

signalCatcher::~signalCatcher() { signalChannel::get().remove(impl_->id); }

std::vector<int> detail::watchedSignals(signalWatch::watched which) {
  if (which == signalWatch::watched::interrupt) return {SIGINT};
  return {SIGTERM, hangUp};
}

// Windows has no SIGPIPE: a write to a pipe whose reader has gone fails.
pipeSignalIgnored::pipeSignalIgnored() = default;
pipeSignalIgnored::pipeSignalIgnored(pipeSignalIgnored&& other) noexcept : held_(std::exchange(other.held_, false)) {}
pipeSignalIgnored::~pipeSignalIgnored() = default;

}  // namespace tw::platform
