// The program's last resort against an exception that nothing else caught.
#pragma once

#include <functional>

#include "platform/os/streams.h"

namespace tw {

// Runs `body` and returns its status. An exception that escapes it (the
// libraries below may throw: a signal set that cannot be made, a thread that
// cannot start) ends as "tarnwick: <what>" on `errors` and status 1, after
// everything inside `body` has been unwound: files closed and removed, the
// terminal put back.
int withLastResort(const std::function<int()>& body, platform::byteSink& errors);

}  // namespace tw
