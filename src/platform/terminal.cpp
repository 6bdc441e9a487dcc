#include "platform/terminal.h"

#include <cerrno>
#include <csignal>
#include <memory>

#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>

#include "platform/event_loop.h"
#include "platform/files.h"

namespace tw::platform {

using boost::system::error_code;

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

std::optional<windowSize> terminalSize(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return std::nullopt;
  return windowSize{size.ws_col, size.ws_row};
}

result<rawMode> rawMode::enter(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return fail(systemError("tcgetattr", "standard input"));
  termios raw = saved;
  ::cfmakeraw(&raw);
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) return fail(systemError("tcsetattr", "standard input"));
  struct sigaction ignore {}, pipeAction {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &pipeAction);
  return rawMode(fd, saved, pipeAction);
}

rawMode::rawMode(rawMode&& other) noexcept : fd_(other.fd_), saved_(other.saved_), pipeAction_(other.pipeAction_) {
  other.fd_ = -1;
}

rawMode::~rawMode() {
  if (fd_ < 0) return;
  // TCSADRAIN lets the last remote output reach the screen in raw form first.
  while (::tcsetattr(fd_, TCSADRAIN, &saved_) != 0 && errno == EINTR) {
  }
  ::sigaction(SIGPIPE, &pipeAction_, nullptr);
}

namespace {

// A signal_set whose handler re-arms itself until the watch is destroyed. A
// completion already queued when that happens finds the state gone and does
// nothing.
class signalWatch {
 public:
  signalWatch(std::initializer_list<int> signals, std::function<void(int)> arrived)
      : state_(std::make_shared<state>(std::move(arrived))) {
    for (int s : signals) {
      error_code ignored;
      state_->set.add(s, ignored);
    }
    arm(state_);
  }
  ~signalWatch() {
    error_code ignored;
    state_->set.cancel(ignored);
    state_->set.clear(ignored);  // back to the default actions
  }

 private:
  struct state {
    explicit state(std::function<void(int)> arrived) : set(eventLoop()), arrived(std::move(arrived)) {}
    boost::asio::signal_set set;
    std::function<void(int)> arrived;
  };

  static void arm(const std::shared_ptr<state>& s) {
    s->set.async_wait([weak = std::weak_ptr<state>(s)](const error_code& ec, int signal) {
      auto live = weak.lock();
      if (ec || !live) return;
      live->arrived(signal);
      if (auto still = weak.lock()) arm(still);
    });
  }

  std::shared_ptr<state> state_;
};

}  // namespace

struct windowFollower::impl {
  explicit impl(std::function<void()> changed) : watch({SIGWINCH}, [changed](int) { changed(); }) {}
  signalWatch watch;
};

windowFollower::windowFollower(std::function<void()> changed) : impl_(std::make_unique<impl>(std::move(changed))) {}
windowFollower::~windowFollower() = default;

struct terminationWatch::impl {
  // Every signal that ends the process by default and can be caught, but
  // SIGINT (the interrupt watch's) and SIGPIPE (ignored in raw mode).
  explicit impl(std::function<void(int)> arrived)
      : watch({SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU}, std::move(arrived)) {}
  signalWatch watch;
};

terminationWatch::terminationWatch(std::function<void(int)> arrived)
    : impl_(std::make_unique<impl>(std::move(arrived))) {}
terminationWatch::~terminationWatch() = default;

}  // namespace tw::platform
