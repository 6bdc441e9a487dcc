// Terminal control: the is-a-terminal test and the window size.
#pragma once

#include <optional>

namespace tw::platform {

struct windowSize {
  int columns = 0;
  int rows = 0;
};

bool isTerminal(int fd);
// The size of the terminal on `fd`; nothing when it cannot be read.
std::optional<windowSize> terminalSize(int fd);

}  // namespace tw::platform
