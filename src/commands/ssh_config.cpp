#include "commands/ssh_config.h"

#include "core/path.h"
#include "login/known_hosts.h"
#include "platform/os/process.h"
#include "platform/os/files.h"
#include "remote/shell.h"

namespace tw::commands {

using core::outcome;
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

}  // namespace

std::string hostAlias(std::string_view machineId) {
  return std::string(machineId.empty() ? login::programHostAlias : machineId);
}

std::string sshConfigBlock(const sshConfigSettings& settings) {
  std::string alias = hostAlias(settings.machineId);
  std::string command;
  if (settings.loginHome) command += "env TARNWICK_HOME=" + remote::shellQuote(*settings.loginHome) + " ";
  command += remote::shellQuote(settings.programPath) + " tunnel";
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
  sshConfigSettings settings;
  settings.machineId = inv.machine;
  auto program = platform::executablePath();
  if (!program) return outcome::failed(program.error());
  settings.programPath = std::move(*program);
  if (auto home = io.environment("TARNWICK_HOME"); home && !home->empty()) {
    auto absolute = platform::absolutePath(*home);
    if (!absolute) return outcome::failed(absolute.error());
    settings.loginHome = std::move(*absolute);
  }
  auto known = platform::absolutePath(login::knownHostsPath(folder));
  if (!known) return outcome::failed(known.error());
  settings.knownHostsPath = std::move(*known);
  if (auto written = platform::writeWhole(io.out, sshConfigBlock(settings)); !written)
    return outcome::failed(written.error());
  return outcome::ok();
}

}  // namespace tw::commands
