// A console for one test: its two output streams kept as text, an
// environment of its own instead of the process's, and the process's input
// unless a test names another descriptor.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/os/console.h"

namespace tw::testing {

class stringSink : public platform::byteSink {
 public:
  core::result<std::size_t> write(std::string_view block) override {
    text += block;
    return block.size();
  }
  std::string text;
};

// A sink whose every write fails, as a closed pipe would.
class failingSink : public platform::byteSink {
 public:
  core::result<std::size_t> write(std::string_view) override { return core::fail("write standard output: broken pipe"); }
};

struct testConsole {
  stringSink out;
  stringSink err;
  std::map<std::string, std::string> environment;
  platform::consoleInput input;

  platform::environmentLookup lookup() const {
    return [this](const char* name) -> std::optional<std::string> {
      auto found = environment.find(name);
      if (found == environment.end()) return std::nullopt;
      return found->second;
    };
  }
  platform::console io() { return {out, err, lookup(), false, input}; }
  platform::console io(platform::byteSink& otherOut) { return {otherOut, err, lookup(), false, input}; }
};

}  // namespace tw::testing
