#include "core/system_error.h"

#include <cerrno>
#include <cstring>

#include "core/text.h"

namespace tw::core {

std::string systemReason(int errnoValue) { return lowerFirst(std::strerror(errnoValue)); }

error systemError(std::string_view operation, std::string_view path, std::string_view reason, int errnoValue) {
  std::string message(operation);
  message += ' ';
  message += path;
  message += ": ";
  message += reason;
  return error::system(std::move(message), errnoValue);
}

error systemError(std::string_view operation, std::string_view path, int errnoValue) {
  return systemError(operation, path, systemReason(errnoValue), errnoValue);
}

error systemError(std::string_view operation, std::string_view path) { return systemError(operation, path, errno); }

}  // namespace tw::core
