// The temporary names of the file layer: `prefix` and a random number.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/path.h"
#include "core/system_error.h"
#include "platform/os/crypto.h"

namespace tw::platform::detail {

// Random names tried before a crowded folder is given up on.
inline constexpr int temporaryAttempts = 10000;

// The first free name of `prefix` and a random number in `folder` that
// `create` (0 or an errno) takes; names already taken are drawn again. A
// failure reads "op name: reason", `failure` making that error of an errno.
template <class creator, class failureText>
core::result<std::string> randomNameWith(const std::string& folder, std::string_view prefix, creator create,
                                         failureText failure) {
  core::error last;
  for (int attempt = 0; attempt < temporaryAttempts; ++attempt) {
    auto number = randomNumber();
    if (!number) return core::fail(number.error());
    auto candidate = core::entryIn(folder, std::string(prefix) + std::to_string(*number));
    int failed = create(candidate);
    if (failed == 0) return candidate;
    last = failure(candidate, failed);
    if (failed != EEXIST) break;
  }
  return core::fail(last);
}

// The same where the failure is a plain errno, given for the operation `op`.
template <class creator>
core::result<std::string> randomNameIn(const std::string& folder, std::string_view prefix, std::string_view op,
                                       creator create) {
  return randomNameWith(folder, prefix, create, [op](const std::string& candidate, int errnoValue) {
    return core::systemError(op, candidate, errnoValue);
  });
}

}  // namespace tw::platform::detail
