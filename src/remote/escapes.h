// The escapes of an interactive session, typed at the start of a line as with
// the usual SSH clients: "~." ends the session at once, "~?" lists the
// escapes, "~~" sends one "~". Anything else after "~" goes out as typed.
#pragma once

#include <string_view>

#include "platform/os/streams.h"

namespace tw::remote {

// The status that a session ended by "~." gives, as other SSH clients do for
// a connection they end themselves.
inline constexpr int escapeEndStatus = 255;
// What a session ended by "~." says on a watched terminal, still in raw mode.
inline constexpr std::string_view escapeEndNotice = "Connection to the machine closed.\r\n";

class sessionEscapes : public platform::inputFilter {
 public:
  // The list of escapes goes to `messages` (the terminal, in raw mode).
  explicit sessionEscapes(platform::byteSink& messages) : messages_(messages) {}
  // What was typed becomes what goes on.
  bool pass(std::string& block) override;

 private:
  enum class position { lineStart, midLine, afterTilde };
  position at_ = position::lineStart;
  platform::byteSink& messages_;
};

}  // namespace tw::remote
