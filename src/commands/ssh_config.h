// The OpenSSH client configuration for the machine: a Host block whose
// ProxyCommand is this program's `tunnel`, printed by `ssh-config`.
#pragma once

#include <string>
#include <string_view>

#include "cli/invocation.h"
#include "core/error.h"
#include "platform/os/console.h"
#include "platform/os/system.h"
#include "login/folder.h"

namespace tw::commands {

// The Host name and host-key alias: the machine ID when one was named, else "tarnwick".
std::string hostAlias(std::string_view machineId);

struct sshConfigSettings {
  std::string machineId;       // "" when none was named
  std::string programPath;     // absolute, every link resolved
  std::string loginHome;       // TARNWICK_HOME's folder in absolute form, or the one beside the program
  std::string knownHostsPath;  // absolute
  std::string commandShell = {};  // on Windows: cmd.exe, which gives the tunnel its TARNWICK_HOME
};

// The block, one setting a line, for the OpenSSH client of `system`. On a
// POSIX system OpenSSH runs the ProxyCommand with the user's shell, and
// `env` gives it TARNWICK_HOME; the command is quoted for that shell. Windows'
// own OpenSSH starts the command line itself, with CreateProcess, and Windows
// has no `env`: there cmd.exe sets the variable and starts the program, each
// path is quoted as cmd.exe and the C runtime read it, and the paths are
// written with slashes but for the two programs, which cmd.exe finds by
// their backslashes. "%" is doubled where OpenSSH expands tokens. A path that
// OpenSSH, or on Windows cmd.exe, would not pass on as written is refused instead.
core::result<std::string> sshConfigBlock(const sshConfigSettings& settings,
                                         platform::operatingSystem system = platform::thisSystem);

// The block for the invocation: this program's path and the login folder's.
core::result<std::string> sshConfigBlockFor(const login::loginFolder& folder, const cli::invocation& inv,
                                            const platform::console& io);

// Prints the block for the invocation on io.out; no network, no login.
core::outcome printSshConfig(const login::loginFolder& folder, const cli::invocation& inv,
                             const platform::console& io);

}  // namespace tw::commands
