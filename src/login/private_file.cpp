/*
 * Judges ownership from the facts that came with the opened file and reads through that same
 * descriptor, instead of looking the path up a second time.
 */
#include "login/private_file.h"

#include <cerrno>

namespace tw::login {

using core::fail, core::result, core::status;

namespace {

constexpr std::string_view temporaryPrefix = ".write-";

}  // namespace

result<std::string> readPrivateFile(const std::string& path, const privateFileRules& rules) {
  auto file = platform::openRegularFile(path, rules.sizeLimit);
  if (!file) {
    const auto& failure = file.error();
    if (failure.why != platform::openFailure::reason::cannotOpen) return fail(std::string(rules.refusal));
    // Only a failure to open gets this far, so a refused file never passes for a missing one.
    if (failure.err.systemErrno == ENOENT) return std::string();
    return fail(failure.err);
  }
  if (!file->facts.ownedPrivately) return fail(std::string(rules.refusal));
  return platform::readUpTo(file->fd.get(), rules.readLimit, path);
}

status writePrivateFile(const std::string& path, std::string_view text, platform::existingTarget how) {
  return platform::writeInOneStep(path, text, how, temporaryPrefix);
}

}  // namespace tw::login
