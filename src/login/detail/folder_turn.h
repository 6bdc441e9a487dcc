// Turns on the login folder. The invocations that change its files by reading
// and replacing them (a new login's approval and save, a host-key pin) go one
// at a time: none writes over what another has just written, and invocations
// started together ask the user for one approval, not one each.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "login/folder.h"
#include "platform/os/files.h"

namespace tw::login::detail {

class folderTurn {
 public:
  // Makes the folder when it is missing, as a save would, and waits until it
  // is this invocation's alone. The wait ends with `ctx` (with its cause) or
  // after an approval's time, the longest that another holds the folder (with
  // the approval's timeout). A folder that cannot be made or is not private
  // gives a turn that holds nothing: nothing can change there anyway, and the
  // caller's own use of the folder says why.
  static core::result<folderTurn> take(const loginFolder& folder, const core::context& ctx);

  folderTurn(folderTurn&& other) noexcept
      : lock_(std::exchange(other.lock_, std::nullopt)), made_(std::exchange(other.made_, {})) {}
  folderTurn& operator=(folderTurn&&) = delete;
  folderTurn(const folderTurn&) = delete;
  folderTurn& operator=(const folderTurn&) = delete;
  ~folderTurn() { end(); }

  bool held() const { return lock_.has_value(); }
  // Ends the turn now. The folders that it made and that are still empty go
  // first, so that a login that fails leaves nothing on disk.
  void end();

 private:
  folderTurn(std::optional<platform::folderLock> lock, std::vector<std::string> made)
      : lock_(std::move(lock)), made_(std::move(made)) {}

  std::optional<platform::folderLock> lock_;
  std::vector<std::string> made_;  // deepest first
};

}  // namespace tw::login::detail
