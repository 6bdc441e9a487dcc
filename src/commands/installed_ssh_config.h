// `ssh-config --install` and `--uninstall`: the machine's Host block kept in
// the program's own file ~/.ssh/tarnwick.conf, one block an alias, which the
// first line of ~/.ssh/config includes. Run again, each changes nothing;
// the rest of ~/.ssh/config is the user's and stays byte for byte, with its
// mode. Runs at the same moment take turns on ~/.ssh. One line on standard
// error says what was written.
#pragma once

#include "cli/invocation.h"
#include "core/context.h"
#include "core/error.h"
#include "login/folder.h"
#include "platform/os/console.h"
#include "platform/os/system.h"

namespace tw::commands {

// The folder of the OpenSSH client of `system`: ~/.ssh from HOME on a POSIX
// system, %USERPROFILE%\.ssh on Windows (written with slashes), where
// Windows' own OpenSSH reads the user's configuration. The variable must
// name an absolute path.
core::result<std::string> sshFolderFor(const platform::environmentLookup& environment,
                                       platform::operatingSystem system = platform::thisSystem);

// Puts the invocation's block into the program's file, in place of the
// alias's old one, and the Include line on top of ~/.ssh/config.
core::outcome installSshConfig(const core::context& ctx, const login::loginFolder& folder,
                               const cli::invocation& inv, const platform::console& io);

// Takes the alias's block out, and once no block is left the program's file
// and the Include line too.
core::outcome uninstallSshConfig(const core::context& ctx, const cli::invocation& inv,
                                 const platform::console& io);

}  // namespace tw::commands
