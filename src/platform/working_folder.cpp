/*
 * Asks the system for the current folder only when a path is relative.
 */
#include "platform/working_folder.h"

#include <cstdlib>
#include <memory>

#include <unistd.h>

#include "core/path.h"
#include "platform/files.h"

namespace tw::platform {

using core::fail, core::result, core::systemError, core::entryIn;

result<std::string> absolutePath(std::string_view path) {
  if (path.starts_with("/")) return std::string(path);
  // Given a null buffer, getcwd allocates the result itself, so free must release it.
  std::unique_ptr<char, decltype(&std::free)> here(::getcwd(nullptr, 0), &std::free);
  if (!here) return fail(systemError("getcwd", "."));
  return entryIn(here.get(), path);
}

}  // namespace tw::platform
