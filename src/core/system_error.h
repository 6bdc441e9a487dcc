// The text of a failed operating-system call: the operation, the path and the
// system's reason, as every layer reports it.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tw::core {

// The system's reason for an errno value, in lower case ("permission denied").
std::string systemReason(int errnoValue);

// "open /tmp/x: no such file or directory": the operation, the path and the
// system's reason for `errnoValue` (errno when not given), which the error keeps.
error systemError(std::string_view operation, std::string_view path, int errnoValue);
error systemError(std::string_view operation, std::string_view path);
// The same with the reason in words of its own, such as another system's message.
error systemError(std::string_view operation, std::string_view path, std::string_view reason, int errnoValue);

}  // namespace tw::core
