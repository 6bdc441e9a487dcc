// What a signal does to the program: the one policy for the signals that end
// it. While a watch holds, a caught signal does not end the process but
// cancels a context with a cause that carries the signal, so that everything
// is put back on the way out; the program's entry turns that cause into the
// exit status that the signal itself would have given (128 plus its number).
// SIGPIPE is ignored only where a session writes to a reader that may go.
#pragma once

#include <memory>
#include <optional>

#include "core/context.h"
#include "core/error.h"

namespace tw::platform {

// The cause that a caught signal cancels with: "interrupt signal received"
// for SIGINT, "terminated by signal N" for the others; it carries N.
core::error signalCause(int signal);
// The cause that the interrupt cancels an invocation with.
core::error interruptCause();

// From construction to destruction, the watched signals do not end the
// process: the first one cancels `ctx` with its cause, later ones do
// nothing. Once one has come, they stay ignored after the watch too, so that
// the process lives to report and exit by itself; without one, the watch
// leaves their actions as it found them.
class signalWatch {
 public:
  ~signalWatch();
  signalWatch(const signalWatch&) = delete;
  signalWatch& operator=(const signalWatch&) = delete;

  // The cause of the first signal that this watch caught, if one came.
  std::optional<core::error> caught() const;

  enum class watched { interrupt, termination };

 protected:
  signalWatch(const core::context& ctx, watched which);

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// The interrupt (SIGINT), for the whole of an invocation's work.
class interruptWatch : public signalWatch {
 public:
  explicit interruptWatch(const core::context& ctx) : signalWatch(ctx, watched::interrupt) {}
};

// SIGTERM, SIGHUP, SIGQUIT and the other signals that end the process by
// default and can be caught, but the interrupt's and SIGPIPE: for a session
// that must put the terminal and the tunnel back before the process ends.
class terminationWatch : public signalWatch {
 public:
  explicit terminationWatch(const core::context& ctx) : signalWatch(ctx, watched::termination) {}
};

// SIGPIPE ignored from construction to destruction, so that a write to a
// reader that has gone fails instead of ending the process with the
// terminal left raw or the tunnel unclosed. Holders may overlap: the earlier
// action comes back when the last one goes.
class pipeSignalIgnored {
 public:
  pipeSignalIgnored();
  ~pipeSignalIgnored();
  pipeSignalIgnored(pipeSignalIgnored&& other) noexcept;
  pipeSignalIgnored& operator=(pipeSignalIgnored&&) = delete;
  pipeSignalIgnored(const pipeSignalIgnored&) = delete;
  pipeSignalIgnored& operator=(const pipeSignalIgnored&) = delete;

 private:
  bool held_ = true;
};

}  // namespace tw::platform
