// The parsed command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::cli {

// What the program does. A script run has no command word: a path ending in
// ".py" or ".sh" names it. `start` sends a script run without following it;
// `attach` follows the account's latest run.
enum class command {
  ssh, exec, newLease, resume, list, info, stop, copy, tunnel, sshConfig, script, start, attach, doctor, forward
};

enum class copyDirection { upload, download };

// What ssh-config does with the machine's OpenSSH block: prints it, or keeps
// it in the program's own file that ~/.ssh/config includes, or takes it out.
enum class sshConfigAction { print, install, uninstall };

// One scp request, made once from its two path words by the grammar: the
// local path as typed, and the remote path as it is sent, a remote folder
// given the local base name. A download into a local folder gets its file
// name when the local side is held against the file system.
struct copyPaths {
  std::string local;
  std::string remote;
  copyDirection way = copyDirection::upload;
};

// What scp says of any pair of words that does not make a copy request.
inline constexpr std::string_view copyUsage = "use ./tarnwick scp file [id]:path or ./tarnwick scp [id]:path file";

// One port of `forward`: connections to 127.0.0.1:local here reach
// localhost:remote on the machine.
struct forwardedPort {
  std::uint16_t local = 0;
  std::uint16_t remote = 0;
  bool operator==(const forwardedPort&) const = default;
};

struct invocation {
  cli::command command = cli::command::ssh;
  std::string machine;  // the machine ID named on the command line, or ""
  std::string script;   // for a script run or start: the script path as typed
  std::vector<std::string> args;
  std::optional<copyPaths> copy;  // for scp: its request
  sshConfigAction configAction = sshConfigAction::print;  // for ssh-config
  std::vector<forwardedPort> ports;  // for forward: each port, in the order given
  bool json = false;              // the first word was "--json"
};

}  // namespace tw::cli
