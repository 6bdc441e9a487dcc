// The one channel by which signals reach the event loop, for the watches of
// this room: what a caught signal does is the signal watch's (signals.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/os/signals.h"

namespace tw::platform::detail {

// The signals that a watch of this kind catches on this system.
std::vector<int> watchedSignals(signalWatch::watched which);
// The signal by which a change of the terminal's window reaches the loop:
// SIGWINCH, or on Windows a number of the channel's own that the console's
// input reader raises when the console reports one.
int windowChangeSignal();

// Whether a signal ends the program while it is caught: a caught one that
// does makes every later wait for output short (see endingSignal below).
enum class signalEnds { program, nothing };

// Catches `signals` from construction to destruction and calls `arrived` on
// the event loop for each one; signals that arrive while one of the same kind
// is still to be handed over merge with it. The handler only notes the signal
// in a pipe that the loop reads, and does not restart an interrupted system
// call. When the last catcher of a signal goes, its earlier action comes
// back, unless a signal that ends the program has already arrived: then it is
// ignored from there on, so that a second Ctrl-C or SIGTERM cannot end the
// process before it has reported and exited by itself.
class signalCatcher {
 public:
  signalCatcher(const std::vector<int>& signals, signalEnds ends, std::function<void(int)> arrived);
  ~signalCatcher();
  signalCatcher(const signalCatcher&) = delete;
  signalCatcher& operator=(const signalCatcher&) = delete;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// The catchers of the channel, on the loop: each with its signals and what
// it calls. The part of the channel that every system shares.
class signalCatchers {
 public:
  std::uint64_t add(const std::vector<int>& signals, std::function<void(int)> arrived);
  // The signals of catcher `id`, which goes; nothing for one that has gone.
  std::optional<std::vector<int>> remove(std::uint64_t id);
  bool empty() const { return catchers_.empty(); }
  // Calls the catchers of each signal below `limit` that `seen` holds, in
  // the order of the signals. A catcher may add or remove catchers: each is
  // looked up again before its call.
  void handOver(int limit, const std::function<bool(int)>& seen);

 private:
  struct catcher {
    std::vector<int> signals;
    std::function<void(int)> arrived;
  };
  std::map<std::uint64_t, catcher> catchers_;
  std::uint64_t nextId_ = 0;
};

// A descriptor that turns readable, and stays so, once a caught signal that
// ends the program has arrived (-1 before any signal is caught). A write that
// waits for a slow reader watches it too, so that the wait does not outlast
// the program's decision to end, even before the loop has seen the signal.
// (POSIX only: Windows writes standard output without waiting on the loop.)
int endingSignal();
bool endingSignalArrived();

}  // namespace tw::platform::detail
