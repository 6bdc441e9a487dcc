// The one loop that writes a whole block through a call that may take only
// the first part of what it is given.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "core/error.h"

namespace tw::platform::detail {

// Hands `bytes` to `writeSome` until it has taken them all. `writeSome` is
// given what is left and returns how many of its first bytes it took, or why
// it took none; a call that takes nothing and says nothing fails the write
// ("short write"), rather than being asked again for ever.
template <class WriteSome>
core::status writeEverything(std::string_view bytes, WriteSome&& writeSome) {
  while (!bytes.empty()) {
    core::result<std::size_t> taken = writeSome(bytes);
    if (!taken) return core::fail(taken.error());
    if (*taken == 0) return core::fail("short write");
    bytes.remove_prefix(std::min(*taken, bytes.size()));
  }
  return {};
}

}  // namespace tw::platform::detail
