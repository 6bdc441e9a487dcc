/*
 * Keeps small text entries in a private folder. Saving, reading and removing each pass checkDir
 * before they touch an entry. Only saving may create the folder; to the other two a missing folder
 * is the same as a missing entry: nothing stored, and no error. Nothing is cached, so each call
 * looks at the disk again.
 */
#include "login/store.h"

#include <cerrno>
#include <string>

#include "core/path.h"
#include "core/unicode.h"
#include "login/private_file.h"
#include "platform/os/files.h"

namespace tw::login {

using core::entryIn, core::error, core::fail, core::result, core::status, core::trimSpace,
      core::withoutTrailingSlashes;

namespace {

using platform::fileKind;

constexpr const char* folderMessage =
    "login folder must be private and owned by you. Choose an empty TARNWICK_HOME";
constexpr const char* fileMessage = "login file must be a private regular file";
constexpr const char* entryMessage = "unexpected file at credential path";

// Counts the newline that saveLoginFile appends: 255 bytes of text make a file of exactly 256, and
// 256 bytes of text are refused.
constexpr std::uint64_t maxFileSize = 256;
constexpr privateFileRules loginFileRules{maxFileSize, maxFileSize + 1, fileMessage};
constexpr unsigned folderMode = 0700;

// The folder path as set, minus trailing slashes: "dir/" would make lstat
// follow a symbolic link at "dir".
std::string folderPath(const loginFolder& folder) { return std::string(withoutTrailingSlashes(folder.path)); }

bool missing(const error& e) { return e.systemErrno == ENOENT; }

status writeEntry(const std::string& folder, std::string_view name, std::string_view text,
                  platform::existingTarget how) {
  return writePrivateFile(entryIn(folder, name), text, how);
}

// Keeps the folder out of version control. An entry of that name, whatever it
// is, is the user's and stays untouched.
status writeGitignore(const std::string& folder) {
  auto written = writeEntry(folder, ".gitignore", "*\n", platform::existingTarget::keep);
  // With `keep`, a name already taken comes back as EEXIST, as on a second save, and counts as
  // success.
  if (!written && written.error().systemErrno == EEXIST) return {};
  return written;
}

}  // namespace

status checkDir(const loginFolder& folder, folderCreation creation) {
  auto path = folderPath(folder);
  if (creation == folderCreation::ifMissing) {
    if (auto made = platform::makeFolders(path, folderMode); !made) return made;
  }
  // Inspected even after makeFolders succeeds, since what was already there may be open to others.
  // With noFollow a symbolic link is judged as itself and fails the directory test.
  auto facts = platform::inspect(path, platform::links::noFollow);
  if (!facts) return fail(facts.error());
  if (facts->kind != fileKind::directory || !facts->ownedPrivately) return fail(folderMessage);
  return {};
}

status saveLoginFile(const loginFolder& folder, std::string_view name, std::string_view text) {
  // What is saved must read back as it is: within the reader's limit, and
  // without white space at either end, which the reader trims.
  if (text.size() + 1 > maxFileSize || trimSpace(text) != text) return fail("the login does not fit a login file");
  if (auto checked = checkDir(folder, folderCreation::ifMissing); !checked) return checked;
  auto path = folderPath(folder);
  // Goes in before the entry, so a failure here stops the save before any login is written.
  if (auto ignored = writeGitignore(path); !ignored) return ignored;
  std::string content(text);
  content += '\n';
  return writeEntry(path, name, content, platform::existingTarget::replace);
}

result<std::string> readLoginFile(const loginFolder& folder, std::string_view name) {
  if (auto checked = checkDir(folder, folderCreation::never); !checked) {
    // ENOENT comes from inspecting the folder path; a folder that exists but is not private stays
    // an error.
    if (missing(checked.error())) return std::string();
    return fail(checked.error());
  }
  auto data = readPrivateFile(entryIn(folderPath(folder), name), loginFileRules);
  if (!data) return fail(data.error());
  // Drops the newline added on saving. A file of white space alone reads as "", just like a
  // missing one.
  return std::string(trimSpace(*data));
}

status removeLoginFile(const loginFolder& folder, std::string_view name) {
  if (auto checked = checkDir(folder, folderCreation::never); !checked) {
    if (missing(checked.error())) return {};
    return checked;
  }
  auto path = entryIn(folderPath(folder), name);
  auto facts = platform::inspect(path, platform::links::noFollow);
  if (!facts) {
    if (missing(facts.error())) return {};
    return fail(facts.error());
  }
  // A link, a folder or a file open to others at this name is refused and left in place.
  if (facts->kind != fileKind::regular || !facts->ownedPrivately) return fail(entryMessage);
  return platform::removeFile(path);
}

}  // namespace tw::login
