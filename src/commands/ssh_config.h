// The OpenSSH client configuration for the machine: a Host block whose
// ProxyCommand is this program's `tunnel`, printed by `ssh-config`.
#pragma once

#include <string>
#include <string_view>

#include "cli/invocation.h"
#include "core/error.h"
#include "platform/os/console.h"
#include "login/folder.h"

namespace tw::commands {

// The Host name and host-key alias: the machine ID when one was named, else "tarnwick".
std::string hostAlias(std::string_view machineId);

struct sshConfigSettings {
  std::string machineId;       // "" when none was named
  std::string programPath;     // absolute, every link resolved
  std::string loginHome;       // TARNWICK_HOME's folder in absolute form, or the one beside the program
  std::string knownHostsPath;  // absolute
};

// The block, one setting a line. The ProxyCommand is quoted for the shell
// that OpenSSH runs it with, and "%" is doubled where OpenSSH expands tokens.
// A path that OpenSSH would not read back as written is refused instead.
core::result<std::string> sshConfigBlock(const sshConfigSettings& settings);

// Prints the block for the invocation on io.out; no network, no login.
core::outcome printSshConfig(const login::loginFolder& folder, const cli::invocation& inv,
                             const platform::console& io);

}  // namespace tw::commands
