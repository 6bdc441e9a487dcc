// Paths against the process's working folder.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tw::platform {

// `path` as it is when it begins with "/", else inside the working folder,
// joined as written, so that the kernel resolves it as it would from here.
core::result<std::string> absolutePath(std::string_view path);

}  // namespace tw::platform
