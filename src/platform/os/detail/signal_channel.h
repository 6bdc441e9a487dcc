// The one channel by which signals reach the event loop, for the watches of
// this room: what a caught signal does is the signal watch's (signals.h).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/os/signals.h"

namespace tw::platform::detail {

// The signals that a watch of this kind catches on this system.
std::vector<int> watchedSignals(signalWatch::watched which);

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

// A descriptor that turns readable, and stays so, once a caught signal that
// ends the program has arrived (-1 before any signal is caught). A write that
// waits for a slow reader watches it too, so that the wait does not outlast
// the program's decision to end, even before the loop has seen the signal.
// (POSIX only: Windows writes standard output without waiting on the loop.)
int endingSignal();
bool endingSignalArrived();

}  // namespace tw::platform::detail
