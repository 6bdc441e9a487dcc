#include "commands/ssh_config.h"

#include <string>
#include <vector>

#include "core/path.h"
#include "core/text.h"
#include "core/windows_command_line.h"
#include "login/known_hosts.h"
#include "platform/os/process.h"
#include "platform/os/files.h"
#include "remote/shell.h"

namespace tw::commands {

using core::fail, core::hasControlByte, core::outcome, core::result, core::status, core::withForwardSlashes;
using platform::operatingSystem;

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

// cmd.exe expands "%NAME%" even inside double quotes, with no escape there,
// and a double quote would end the quoted word (no Windows name holds one).
status passedOnByCommandShell(const sshConfigSettings& settings) {
  constexpr std::string_view changed = "holds \"%\" or a double quote, which Windows' command shell would not pass on "
                                       "as written. ";
  auto unsafe = [](std::string_view path) { return path.find_first_of("%\"") != std::string_view::npos; };
  if (unsafe(settings.programPath) || unsafe(settings.commandShell))
    return fail("the program's path " + std::string(changed) + "Move the program to another folder");
  if (unsafe(settings.loginHome)) return fail("the login folder's path " + std::string(changed) + "Choose another TARNWICK_HOME");
  return {};
}

std::vector<std::string> tunnelWords(const sshConfigSettings& settings) {
  std::vector<std::string> words{"tunnel"};
  if (!settings.machineId.empty()) words.push_back(settings.machineId);
  return words;
}

// sh (or the user's shell) runs: env TARNWICK_HOME='folder' 'program' tunnel [ID]
std::string posixProxyCommand(const sshConfigSettings& settings) {
  std::string command = "env TARNWICK_HOME=" + commandWord(settings.loginHome) + " " + commandWord(settings.programPath);
  for (const auto& word : tunnelWords(settings)) command += " " + word;
  return command;
}

// Windows' OpenSSH hands a command line that begins with a quote to
// CreateProcess as it is; cmd.exe (no AutoRun commands, no delayed
// expansion) sets the variable and starts the program:
//   "C:\Windows\System32\cmd.exe" /d /v:off /c set "TARNWICK_HOME=C:/folder" && "C:\program.exe" tunnel [ID]
// The two programs are named with backslashes, the form in which cmd.exe
// finds a program whatever its version (a slash is also its switch
// character); neither name ends in one, which OpenSSH's reader would take
// as an escape of the closing quote. The folder keeps its slashes for that
// reason, and the program takes them as Windows does.
std::string windowsProxyCommand(const sshConfigSettings& settings) {
  std::vector<std::string> shellSwitches{"/d", "/v:off", "/c"};
  return core::windowsCommandLine(core::withBackslashes(settings.commandShell), shellSwitches) +
         " set \"TARNWICK_HOME=" + withForwardSlashes(settings.loginHome) + "\" && " +
         core::windowsCommandLine(core::withBackslashes(settings.programPath), tunnelWords(settings));
}

// The paths of the block for this invocation: the login folder is always
// named, so that the tunnel pins the key in the file that OpenSSH reads even
// when the shell that starts OpenSSH has another TARNWICK_HOME, or none.
result<sshConfigSettings> settingsFor(const login::loginFolder& folder, const cli::invocation& inv,
                                      const platform::console& io) {
  sshConfigSettings settings;
  if (platform::thisSystem == operatingSystem::windows) {
    auto shell = platform::commandShell();
    if (!shell) return fail(shell.error());
    settings.commandShell = std::move(*shell);
  }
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

result<std::string> sshConfigBlock(const sshConfigSettings& settings, operatingSystem system) {
  if (auto readable = readableByOpenSsh(settings); !readable) return fail(readable.error());
  bool windows = system == operatingSystem::windows;
  if (windows)
    if (auto passed = passedOnByCommandShell(settings); !passed) return fail(passed.error());
  std::string alias = hostAlias(settings.machineId);
  std::string command = windows ? windowsProxyCommand(settings) : posixProxyCommand(settings);
  std::string knownHosts = windows ? withForwardSlashes(settings.knownHostsPath) : settings.knownHostsPath;

  std::string block = "Host " + alias + "\n";
  block += "  User guest\n";
  block += "  HostKeyAlias " + alias + "\n";
  block += "  UserKnownHostsFile " + configQuoted(knownHosts) + "\n";
  block += "  StrictHostKeyChecking yes\n";
  block += "  ProxyCommand " + tokensEscaped(command) + "\n";
  return block;
}

result<std::string> sshConfigBlockFor(const login::loginFolder& folder, const cli::invocation& inv,
                                      const platform::console& io) {
  auto settings = settingsFor(folder, inv, io);
  if (!settings) return fail(settings.error());
  return sshConfigBlock(*settings);
}

outcome printSshConfig(const login::loginFolder& folder, const cli::invocation& inv, const platform::console& io) {
  auto block = sshConfigBlockFor(folder, inv, io);
  if (!block) return outcome::failed(block.error());
  if (auto written = platform::writeWhole(io.out, *block); !written) return outcome::failed(written.error());
  return outcome::ok();
}

}  // namespace tw::commands
