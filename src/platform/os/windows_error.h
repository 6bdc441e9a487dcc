// Failed Windows calls as the program's system errors: the same
// "op path: reason" text that core::systemError gives, and an errno value
// for the callers that test one (ENOENT, EEXIST, ENOTEMPTY, ...).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tw::platform {

// The errno value that stands for the Windows error `code`; EIO for one
// that has none.
int errnoForWindowsError(unsigned long code);

// "op path: reason" for the Windows error `code` (GetLastError() when not
// given). A code with an errno counterpart reads as that errno does, as on
// other systems; any other in the system's own words.
core::error windowsError(std::string_view operation, std::string_view path, unsigned long code);
core::error windowsError(std::string_view operation, std::string_view path);

// The reason alone, as windowsError words it.
std::string windowsReason(unsigned long code);

}  // namespace tw::platform
