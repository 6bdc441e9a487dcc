#include "login/detail/folder_turn.h"

#include <cerrno>
#include <chrono>

#include "core/path.h"
#include "login/approval.h"
#include "login/store.h"
#include "platform/os/loop.h"

namespace tw::login::detail {

using core::context, core::error, core::fail, core::result;

namespace {

// How often a waiting invocation looks whether the folder is free.
constexpr auto turnPace = std::chrono::milliseconds(50);

// The folders from `path` upwards that do not exist, deepest first.
std::vector<std::string> missingFolders(std::string path) {
  std::vector<std::string> missing;
  for (;;) {
    auto facts = platform::inspect(path, platform::links::noFollow);
    if (facts || facts.error().systemErrno != ENOENT) return missing;
    missing.push_back(path);
    auto parent = core::folderOf(path);
    if (parent == path) return missing;
    path = std::move(parent);
  }
}

// Why a wait under `waiting`, derived from `ctx`, has ended, in the words of
// an approval that ends so.
error waitEnded(const context& ctx) {
  if (auto cause = ctx.cancelCause()) return *cause;
  error timedOut(approvalTimeoutMessage);
  timedOut.deadlineExceeded = true;
  return timedOut;
}

}  // namespace

result<folderTurn> folderTurn::take(const loginFolder& folder, const context& ctx) {
  std::string path(core::withoutTrailingSlashes(folder.path));
  auto waiting = ctx.withTimeout(approvalDeadline);
  std::vector<std::string> made;
  for (;;) {
    auto missing = missingFolders(path);
    if (!checkDir(folder, folderCreation::ifMissing)) return folderTurn(std::nullopt, {});
    // The newest making counts: a folder that another made and removed again
    // is this invocation's to remove once it has made it anew.
    if (!missing.empty()) made = std::move(missing);
    auto lock = platform::folderLock::tryTake(path);
    if (!lock && lock.error().systemErrno != ENOENT) return folderTurn(std::nullopt, {});
    if (lock && *lock) return folderTurn(std::move(*lock), std::move(made));
    if (!platform::sleepFor(waiting, turnPace)) return fail(waitEnded(ctx));
  }
}

void folderTurn::end() {
  if (!lock_) return;
  for (const auto& folder : made_) {
    if (!platform::removeFolder(folder)) break;
  }
  made_.clear();
  lock_.reset();
}

}  // namespace tw::login::detail
