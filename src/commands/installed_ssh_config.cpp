#include "commands/installed_ssh_config.h"

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/ssh_config.h"
#include "core/openssh_config.h"
#include "core/path.h"
#include "core/safe_text.h"
#include "platform/os/files.h"
#include "platform/os/loop.h"

namespace tw::commands {

using core::entryIn, core::fail, core::outcome, core::result, core::status;
using platform::fileKind, platform::links;

namespace {

// Far more than a configuration that people write; a larger file is refused
// rather than read whole.
constexpr std::uint64_t sizeLimit = 1024 * 1024;
constexpr std::string_view temporaryPrefix = ".tarnwick-write-";
// A file that is new is the user's alone, as OpenSSH wants its configuration.
constexpr unsigned ownerOnly = 0600;
constexpr unsigned privateFolder = 0700;
// Another run holds ~/.ssh while it reads and writes two small files; one
// that holds it for longer than the bound has hung, and the wait says so.
constexpr auto turnPace = std::chrono::milliseconds(20);
constexpr auto turnBound = std::chrono::seconds(10);

// One of the two files as it was found.
struct configFile {
  std::string path;    // its name in ~/.ssh
  std::string target;  // where it is read and written: `path`, or the file that a link there leads to
  std::string text;    // "" when it is missing
  std::optional<unsigned> permissions;  // its mode's permission bits; none when it is missing

  bool exists() const { return permissions.has_value(); }
  bool linked() const { return target != path; }
};

// What a run wrote and removed, for the one line that says so: "removed A
// and wrote B", "wrote A and B".
class changes {
 public:
  void wrote(const configFile& file) { add("wrote", file); }
  void removed(const configFile& file) { add("removed", file); }
  bool none() const { return done_.empty(); }

  std::string said() const {
    std::string line;
    for (std::size_t i = 0; i < done_.size(); ++i) {
      if (i > 0) line += " and ";
      if (i == 0 || done_[i].verb != done_[i - 1].verb) line += std::string(done_[i].verb) + " ";
      line += done_[i].file;
    }
    return line;
  }

 private:
  struct change {
    std::string_view verb;
    std::string file;
  };

  void add(std::string_view verb, const configFile& file) {
    std::string named = core::safeLine(file.target);
    if (file.linked()) named += " (where the link " + core::safeLine(file.path) + " leads)";
    done_.push_back({verb, std::move(named)});
  }

  std::vector<change> done_;  // two at the most
};

// The two files, read while this process holds ~/.ssh, so that two runs at
// once take turns instead of one writing over what the other just wrote.
struct sshFiles {
  platform::folderLock turn;
  configFile own;   // ~/.ssh/tarnwick.conf
  configFile user;  // ~/.ssh/config
};

// ~/.ssh, made private when it is missing; the home folder itself must exist.
status sshFolderMade(const std::string& folder) {
  std::string home = core::folderOf(folder);
  auto facts = platform::inspect(home, links::follow);
  if (!facts) return fail(facts.error());
  if (facts->kind != fileKind::directory) return fail(home + ": not a directory");
  return platform::makeFolders(folder, privateFolder);
}

// Where the file at `path` is read and written: a symbolic link, as dotfile
// managers make ~/.ssh/config, is written through to its target, so that the
// link and the file it leads to stay as the manager keeps them.
result<std::string> targetOf(const std::string& path) {
  auto facts = platform::inspect(path, links::noFollow);
  if (!facts) {
    if (facts.error().systemErrno == ENOENT) return path;
    return fail(facts.error());
  }
  if (facts->kind != fileKind::link) return path;
  auto resolved = platform::resolvedPath(path);
  if (!resolved && resolved.error().systemErrno == ENOENT)
    return fail(core::safeLine(path) + " is a symbolic link to a file that does not exist");
  return resolved;
}

result<configFile> readConfig(const std::string& path) {
  auto target = targetOf(path);
  if (!target) return fail(target.error());
  configFile file{path, std::move(*target), "", std::nullopt};
  auto opened = platform::openRegularFile(file.target, sizeLimit);
  if (!opened) {
    const auto& failure = opened.error();
    if (failure.why == platform::openFailure::reason::cannotOpen && failure.err.systemErrno == ENOENT) return file;
    return fail(failure.err);
  }
  auto text = platform::readUpTo(opened->fd.get(), sizeLimit, file.target);
  if (!text) return fail(text.error());
  file.text = std::move(*text);
  file.permissions = opened->facts.permissions;
  return file;
}

result<platform::folderLock> turnOn(const std::string& folder, const core::context& ctx) {
  auto waiting = ctx.withTimeout(turnBound);
  for (;;) {
    auto lock = platform::folderLock::tryTake(folder);
    if (!lock) return fail(lock.error());
    if (*lock) return std::move(**lock);
    if (!platform::sleepFor(waiting, turnPace)) {
      if (auto cause = ctx.cancelCause()) return fail(*cause);
      return fail("another program holds " + core::safeLine(folder) + " for longer than " +
                  std::to_string(turnBound.count()) + " s; try again");
    }
  }
}

result<sshFiles> readSshFiles(const std::string& folder, const core::context& ctx) {
  auto turn = turnOn(folder, ctx);
  if (!turn) return fail(turn.error());
  auto own = readConfig(entryIn(folder, core::ownConfigName));
  if (!own) return fail(own.error());
  auto user = readConfig(entryIn(folder, "config"));
  if (!user) return fail(user.error());
  return sshFiles{std::move(*turn), std::move(*own), std::move(*user)};
}

// The file with `text`, in one step and with the mode it had; nothing is
// written when that is what it holds already.
status update(const configFile& file, const std::string& text, changes& done) {
  if (file.exists() && file.text == text) return {};
  auto written = platform::writeInOneStep(file.target, text, platform::existingTarget::replace, temporaryPrefix,
                                          file.permissions.value_or(ownerOnly));
  if (!written) return written;
  done.wrote(file);
  return {};
}

// A file that has nothing left to hold is removed; through a link it is
// emptied instead, as the link's manager keeps both.
status retire(const configFile& file, changes& done) {
  if (!file.exists()) return {};
  if (file.linked()) return update(file, "", done);
  if (auto removed = platform::removeFile(file.path); !removed) return removed;
  done.removed(file);
  return {};
}

// A fault of the program's file, named by its path.
outcome failedIn(const configFile& own, const core::error& fault) {
  return outcome::failed(fault.wrap(core::safeLine(own.target) + ": "));
}

// The Include line goes once no block is left, and ~/.ssh/config with it
// when nothing else was in it.
status withoutInclude(const configFile& user, changes& done) {
  std::string rest = core::withoutIncludeFirst(user.text);
  if (rest == user.text) return {};
  return rest.empty() ? retire(user, done) : update(user, rest, done);
}

outcome reported(const platform::console& io, std::string line) {
  io.notice(line + "\n");
  return outcome::ok();
}

}  // namespace

result<std::string> sshFolderFor(const platform::environmentLookup& environment, platform::operatingSystem system) {
  if (system == platform::operatingSystem::windows) {
    auto profile = environment("USERPROFILE");
    if (!profile || !core::isAbsoluteWindowsPath(*profile))
      return fail("USERPROFILE is not an absolute path, so %USERPROFILE%\\.ssh cannot be found. "
                  "Set USERPROFILE to your profile folder");
    return entryIn(core::withoutTrailingSlashes(core::withForwardSlashes(*profile)), ".ssh");
  }
  auto home = environment("HOME");
  if (!home || !home->starts_with('/'))
    return fail("HOME is not an absolute path, so ~/.ssh cannot be found. Set HOME to your home folder");
  return entryIn(core::withoutTrailingSlashes(*home), ".ssh");
}

outcome installSshConfig(const core::context& ctx, const login::loginFolder& folder, const cli::invocation& inv,
                         const platform::console& io) {
  auto block = sshConfigBlockFor(folder, inv, io);
  if (!block) return outcome::failed(block.error());
  auto ssh = sshFolderFor(io.environment);
  if (!ssh) return outcome::failed(ssh.error());
  if (auto made = sshFolderMade(*ssh); !made) return outcome::failed(made.error());
  auto files = readSshFiles(*ssh, ctx);
  if (!files) return outcome::failed(files.error());

  std::string alias = hostAlias(inv.machine);
  auto hosts = core::withHostBlock(files->own.text, alias, *block);
  if (!hosts) return failedIn(files->own, hosts.error());
  changes done;
  // The block is in place before the line that includes it.
  if (auto written = update(files->own, *hosts, done); !written) return outcome::failed(written.error());
  if (auto written = update(files->user, core::withIncludeFirst(files->user.text), done); !written)
    return outcome::failed(written.error());
  if (done.none()) return reported(io, "Host " + alias + " is installed already: nothing was written");
  return reported(io, "Installed Host " + alias + ": " + done.said());
}

outcome uninstallSshConfig(const core::context& ctx, const cli::invocation& inv, const platform::console& io) {
  std::string alias = hostAlias(inv.machine);
  const std::string notInstalled = "Host " + alias + " is not installed: nothing was written";
  auto ssh = sshFolderFor(io.environment);
  if (!ssh) return outcome::failed(ssh.error());
  auto present = platform::inspect(*ssh, links::follow);
  if (!present && present.error().systemErrno == ENOENT) return reported(io, notInstalled);
  auto files = readSshFiles(*ssh, ctx);
  if (!files) return outcome::failed(files.error());

  auto hosts = core::withoutHostBlock(files->own.text, alias);
  if (!hosts) return failedIn(files->own, hosts.error());
  auto left = core::hostBlockAliases(*hosts);
  if (!left) return failedIn(files->own, left.error());
  changes done;
  status edited = left->empty() ? retire(files->own, done) : update(files->own, *hosts, done);
  if (edited && left->empty()) edited = withoutInclude(files->user, done);
  if (!edited) return outcome::failed(edited.error());
  if (done.none()) return reported(io, notInstalled);
  return reported(io, "Uninstalled Host " + alias + ": " + done.said());
}

}  // namespace tw::commands
