// The settings of a Windows program's block, which the ssh-config tests share.
#pragma once

#include <string>
#include <utility>

#include "commands/ssh_config.h"

namespace tw::commands {

inline constexpr const char* systemShell = "C:/Windows/System32/cmd.exe";

inline sshConfigSettings windowsSettings(std::string program, std::string home, std::string machine = "") {
  return {std::move(machine), std::move(program), home, home + "\\known_hosts", systemShell};
}

}  // namespace tw::commands
