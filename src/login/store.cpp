#include "login/store.h"

#include <cerrno>
#include <string>

#include "core/path.h"
#include "core/unicode.h"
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

constexpr std::uint64_t maxFileSize = 256;
constexpr std::size_t maxReadSize = 257;  // bounds the read even if the file grows after it was opened
constexpr unsigned folderMode = 0700;
constexpr std::string_view temporaryPrefix = ".write-";

// The folder path as set, minus trailing slashes: "dir/" would make lstat
// follow a symbolic link at "dir".
std::string folderPath(const service::client& c) { return std::string(withoutTrailingSlashes(c.dir)); }

bool missing(const error& e) { return e.systemErrno == ENOENT; }

// Writes `text` under a temporary name, then gives it `name`; on any failure
// the temporary file goes and nothing else changes.
status writeEntry(const std::string& folder, std::string_view name, std::string_view text,
                  platform::existingTarget how) {
  auto target = entryIn(folder, name);
  auto temporary = platform::temporaryFile::beside(target, temporaryPrefix, how);
  if (!temporary) return fail(temporary.error());
  if (auto written = temporary->write(text); !written) return written;
  return temporary->commit(target);
}

// Keeps the folder out of version control. An entry of that name, whatever it
// is, is the user's and stays untouched.
status writeGitignore(const std::string& folder) {
  auto written = writeEntry(folder, ".gitignore", "*\n", platform::existingTarget::keep);
  if (!written && written.error().systemErrno == EEXIST) return {};
  return written;
}

}  // namespace

status checkDir(const service::client& c, folderCreation creation) {
  auto folder = folderPath(c);
  if (creation == folderCreation::ifMissing) {
    if (auto made = platform::makeFolders(folder, folderMode); !made) return made;
  }
  auto facts = platform::inspect(folder, platform::links::noFollow);
  if (!facts) return fail(facts.error());
  if (facts->kind != fileKind::directory || !facts->ownedPrivately) return fail(folderMessage);
  return {};
}

status saveLoginFile(const service::client& c, std::string_view name, std::string_view text) {
  // What is saved must read back as it is: within the reader's limit, and
  // without white space at either end, which the reader trims.
  if (text.size() + 1 > maxFileSize || trimSpace(text) != text) return fail("the login does not fit a login file");
  if (auto checked = checkDir(c, folderCreation::ifMissing); !checked) return checked;
  auto folder = folderPath(c);
  if (auto ignored = writeGitignore(folder); !ignored) return ignored;
  std::string content(text);
  content += '\n';
  return writeEntry(folder, name, content, platform::existingTarget::replace);
}

result<std::string> readLoginFile(const service::client& c, std::string_view name) {
  if (auto checked = checkDir(c, folderCreation::never); !checked) {
    if (missing(checked.error())) return std::string();
    return fail(checked.error());
  }
  auto path = entryIn(folderPath(c), name);
  auto file = platform::openRegularFile(path, maxFileSize);
  if (!file) {
    const auto& failure = file.error();
    if (failure.why != platform::openFailure::reason::cannotOpen) return fail(fileMessage);
    if (missing(failure.err)) return std::string();
    return fail(failure.err);
  }
  if (!file->facts.ownedPrivately) return fail(fileMessage);
  auto data = platform::readUpTo(file->fd.get(), maxReadSize, path);
  if (!data) return fail(data.error());
  return std::string(trimSpace(*data));
}

status removeLoginFile(const service::client& c, std::string_view name) {
  if (auto checked = checkDir(c, folderCreation::never); !checked) {
    if (missing(checked.error())) return {};
    return checked;
  }
  auto path = entryIn(folderPath(c), name);
  auto facts = platform::inspect(path, platform::links::noFollow);
  if (!facts) {
    if (missing(facts.error())) return {};
    return fail(facts.error());
  }
  if (facts->kind != fileKind::regular || !facts->ownedPrivately) return fail(entryMessage);
  return platform::removeFile(path);
}

}  // namespace tw::login
