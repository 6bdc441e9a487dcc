#include "commands/ssh_config.h"

#include "core/path.h"
#include "core/text.h"
#include "login/known_hosts.h"
#include "platform/os/process.h"
#include "platform/os/files.h"
#include "remote/shell.h"

namespace tw::commands {

using core::fail, core::hasControlByte, core::outcome, core::result, core::status;

namespace {

// OpenSSH expands "%" tokens in both settings that name a path.
std::string tokensEscaped(std::string_view text) {
  std::string escaped;
  for (char ch : text) {
    escaped += ch;
    if (ch == '%') escaped += '%';
  }
  return escaped;
}

// A path as one double-quoted configuration argument.
std::string configQuoted(std::string_view path) {
  std::string quoted = "\"";
  for (char ch : tokensEscaped(path)) {
    if (ch == '"' || ch == '\\') quoted += '\\';
    quoted += ch;
  }
  quoted += '"';
  return quoted;
}

// A path as one word of the ProxyCommand. OpenSSH splits the line into words
// before it keeps it whole for the shell, and in that split a backslash
// escapes the quote after it even inside single quotes; so each backslash
// stands escaped between quoted pieces ('a'\\'b'), which sh, and fish or csh
// as the user's $SHELL that OpenSSH runs the command with, read as one.
std::string commandWord(std::string_view path) {
  std::string word;
  for (std::size_t start = 0;;) {
    std::size_t backslash = path.find('\\', start);
    word += remote::shellQuote(path.substr(start, backslash - start));
    if (backslash == std::string_view::npos) return word;
    word += "\\\\";
    start = backslash + 1;
  }
}

// OpenSSH reads its configuration a line at a time, and the block is text
// that people paste into a file: a control character would end a line or be
// lost on the way. UserKnownHostsFile expands "${NAME}" from the environment,
// with no escape for it.
status readableByOpenSsh(const sshConfigSettings& settings) {
  constexpr std::string_view uncarried = "holds a control character, which an OpenSSH configuration cannot carry. ";
  if (hasControlByte(settings.programPath))
    return fail("the program's path " + std::string(uncarried) + "Move the program to another folder");
  if (hasControlByte(settings.loginHome) || hasControlByte(settings.knownHostsPath))
    return fail("the login folder's path " + std::string(uncarried) + "Choose another TARNWICK_HOME");
  if (settings.knownHostsPath.find("${") != std::string::npos)
    return fail("the login folder's path holds \"${\", which OpenSSH expands in UserKnownHostsFile. "
                "Choose another TARNWICK_HOME");
  return {};
}

// The paths of the block for this invocation: the login folder is always
// named, so that the tunnel pins the key in the file that OpenSSH reads even
// when the shell that starts OpenSSH has another TARNWICK_HOME, or none.
result<sshConfigSettings> settingsFor(const login::loginFolder& folder, const cli::invocation& inv,
                                      const platform::console& io) {
  sshConfigSettings settings;
  settings.machineId = inv.machine;
  auto program = platform::executablePath();
  if (!program) return fail(program.error());
  settings.programPath = std::move(*program);
  std::string home = io.environment("TARNWICK_HOME").value_or("");
  auto absolute = platform::absolutePath(login::homeFolder(home, settings.programPath));
  if (!absolute) return fail(absolute.error());
  settings.loginHome = std::move(*absolute);
  auto known = platform::absolutePath(login::knownHostsPath(folder));
  if (!known) return fail(known.error());
  settings.knownHostsPath = std::move(*known);
  return settings;
}

}  // namespace

std::string hostAlias(std::string_view machineId) {
  return std::string(machineId.empty() ? login::programHostAlias : machineId);
}

result<std::string> sshConfigBlock(const sshConfigSettings& settings) {
  if (auto readable = readableByOpenSsh(settings); !readable) return fail(readable.error());
  std::string alias = hostAlias(settings.machineId);
  std::string command = "env TARNWICK_HOME=" + commandWord(settings.loginHome) + " ";
  command += commandWord(settings.programPath) + " tunnel";
  if (!settings.machineId.empty()) command += " " + settings.machineId;

  std::string block = "Host " + alias + "\n";
  block += "  User guest\n";
  block += "  HostKeyAlias " + alias + "\n";
  block += "  UserKnownHostsFile " + configQuoted(settings.knownHostsPath) + "\n";
  block += "  StrictHostKeyChecking yes\n";
  block += "  ProxyCommand " + tokensEscaped(command) + "\n";
  return block;
}

outcome printSshConfig(const login::loginFolder& folder, const cli::invocation& inv, const platform::console& io) {
  auto settings = settingsFor(folder, inv, io);
  if (!settings) return outcome::failed(settings.error());
  auto block = sshConfigBlock(*settings);
  if (!block) return outcome::failed(block.error());
  if (auto written = platform::writeWhole(io.out, *block); !written) return outcome::failed(written.error());
  return outcome::ok();
}

}  // namespace tw::commands
