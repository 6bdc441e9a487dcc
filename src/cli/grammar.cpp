#include "cli/grammar.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

#include "cli/copy_paths.h"
#include "cli/detail/command_words.h"
#include "core/patterns.h"
#include "core/safe_text.h"

namespace tw::cli {

using core::error, core::isMachineId;

namespace {

using words = std::span<const std::string>;
using parsed = std::pair<invocation, std::optional<error>>;

constexpr std::string_view tryHelp = "try ./tarnwick ssh or ./tarnwick --help";

// What the words after a command word may be.
enum class following {
  machineId,     // a machine ID at most
  commandWords,  // a machine ID, then the remote command's words, after one "--"
  copyWords,     // the two path words of a copy
  portWords,     // a machine ID, then one or more PORT[:REMOTE_PORT]
  scriptWords,   // a script path, then its arguments
  configWords,   // --install or --uninstall at most, then a machine ID at most
};

// Whether the first word after the command word may name the machine.
enum class machineArgument { allowed, refused };

struct commandWord {
  std::string_view word;
  cli::command command;
  following rest;
  machineArgument machine = machineArgument::allowed;
  std::string_view withJson = {};  // the usage error after --json, for a command without a JSON form
};

// Every command word. A new command is an enumerator of `command`, a row
// here, and a row with its handler in the command table (commands/table.cpp).
constexpr std::array commandWords{
    commandWord{"new", command::newLease, following::machineId, machineArgument::refused},
    commandWord{"ssh", command::ssh, following::commandWords},
    commandWord{"exec", command::exec, following::commandWords},
    commandWord{"info", command::info, following::machineId},
    commandWord{"list", command::list, following::machineId, machineArgument::refused},
    commandWord{"stop", command::stop, following::machineId},
    commandWord{"resume", command::resume, following::machineId},
    commandWord{"scp", command::copy, following::copyWords, machineArgument::allowed,
                "scp writes a file directly. Omit --json"},
    commandWord{"tunnel", command::tunnel, following::machineId, machineArgument::allowed,
                "tunnel carries SSH bytes. Omit --json"},
    commandWord{"ssh-config", command::sshConfig, following::configWords, machineArgument::allowed,
                "ssh-config prints an OpenSSH configuration. Omit --json"},
    commandWord{"start", command::start, following::scriptWords, machineArgument::refused},
    commandWord{"attach", command::attach, following::machineId},
    commandWord{"doctor", command::doctor, following::machineId},
    commandWord{"forward", command::forward, following::portWords, machineArgument::allowed,
                "forward carries connections on local ports. Omit --json"},
};

struct configWord {
  std::string_view word;
  sshConfigAction action;
};

// The words that make ssh-config keep its block instead of printing it; each
// stands first after the command word, before the machine ID.
constexpr std::array configWords{
    configWord{"--install", sshConfigAction::install},
    configWord{"--uninstall", sshConfigAction::uninstall},
};

constexpr std::string_view startUsage = "use ./tarnwick start FILE.py|FILE.sh [ARG...]";
constexpr std::string_view forwardUsage = "name a port to forward: ./tarnwick forward [ID] PORT[:REMOTE_PORT]...";

const commandWord* findCommand(std::string_view word) {
  auto found = std::find_if(commandWords.begin(), commandWords.end(),
                            [&](const commandWord& c) { return c.word == word; });
  return found == commandWords.end() ? nullptr : &*found;
}

bool isScriptPath(std::string_view word) { return word.ends_with(".py") || word.ends_with(".sh"); }

// The script rule of a run: a word that names a script file, not an option.
bool namesScript(std::string_view word) { return !word.starts_with("-") && isScriptPath(word); }

bool hasColon(std::string_view word) { return word.find(':') != std::string_view::npos; }

std::vector<std::string> toList(words rest) { return {rest.begin(), rest.end()}; }

parsed failed(invocation inv, std::string_view message) { return {std::move(inv), error(std::string(message))}; }
parsed done(invocation inv) { return {std::move(inv), std::nullopt}; }

// The two words are split into their local and remote sides, and the copy
// rules make the request from them.
parsed parseCopy(invocation inv, words rest) {
  inv.args = toList(rest);
  if (rest.size() != 2 || hasColon(rest[0]) == hasColon(rest[1])) return failed(std::move(inv), copyUsage);
  bool upload = hasColon(rest[1]);
  const std::string& remoteWord = upload ? rest[1] : rest[0];
  auto colon = remoteWord.find(':');
  std::string machine = remoteWord.substr(0, colon);
  if (!machine.empty() && !isMachineId(machine)) return failed(std::move(inv), copyUsage);
  inv.machine = std::move(machine);
  inv.copy = copyPathsFrom(upload ? rest[0] : rest[1], std::string_view(remoteWord).substr(colon + 1),
                           upload ? copyDirection::upload : copyDirection::download);
  if (!inv.copy) return failed(std::move(inv), copyUsage);
  return done(std::move(inv));
}

// The script and its arguments, as a script run takes them after no command word.
parsed parseScript(invocation inv, const std::string& path, words rest) {
  inv.script = path;
  inv.args = toList(rest);
  return done(std::move(inv));
}

parsed parseStart(invocation inv, words rest) {
  if (rest.empty() || !namesScript(rest.front())) return failed(std::move(inv), startUsage);
  return parseScript(std::move(inv), rest.front(), rest.subspan(1));
}

// A port number, 1 to 65535, in decimal digits alone.
std::optional<std::uint16_t> portNumber(std::string_view digits) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || digits.front() == '+' || ec != std::errc() || end != digits.data() + digits.size() ||
      value == 0 || value > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// PORT, or PORT:REMOTE_PORT; the machine's port is the local one when left out.
std::optional<forwardedPort> portPair(std::string_view word) {
  auto colon = word.find(':');
  auto local = portNumber(word.substr(0, colon));
  auto remote = colon == std::string_view::npos ? local : portNumber(word.substr(colon + 1));
  if (!local || !remote) return std::nullopt;
  return forwardedPort{*local, *remote};
}

parsed parsePorts(invocation inv, words rest) {
  if (rest.empty()) return failed(std::move(inv), forwardUsage);
  for (const std::string& word : rest) {
    auto pair = portPair(word);
    if (!pair)
      return failed(std::move(inv), "invalid port \"" + core::safeLine(word) +
                                        "\": use PORT or PORT:REMOTE_PORT, each from 1 to 65535");
    bool twice = std::any_of(inv.ports.begin(), inv.ports.end(),
                             [&](const forwardedPort& p) { return p.local == pair->local; });
    if (twice) return failed(std::move(inv), "local port " + std::to_string(pair->local) + " is named twice");
    inv.ports.push_back(*pair);
  }
  return done(std::move(inv));
}

parsed parseMachineCommand(invocation inv, const commandWord& named, words rest) {
  // A first word that looks like a machine ID is taken as one, before "--" is
  // considered, so that an ID after "--" stays a remote command word.
  if (!rest.empty() && rest.front().starts_with("tw_")) {
    if (!isMachineId(rest.front()) || named.machine == machineArgument::refused)
      return failed(std::move(inv), "invalid machine ID");
    inv.machine = rest.front();
    rest = rest.subspan(1);
  }
  if (named.rest == following::commandWords) {
    if (!rest.empty() && rest.front() == "--") rest = rest.subspan(1);
    if (inv.command == command::exec && rest.empty()) return failed(std::move(inv), "try ./tarnwick exec -- shaders");
    if (inv.command == command::ssh && inv.json) return failed(std::move(inv), "use exec for JSON output");
    inv.args = toList(rest);
    return done(std::move(inv));
  }
  if (named.rest == following::portWords) return parsePorts(std::move(inv), rest);
  if (!rest.empty()) return failed(std::move(inv), "unexpected argument. See ./tarnwick --help");
  return done(std::move(inv));
}

parsed parseConfigCommand(invocation inv, const commandWord& named, words rest) {
  if (!rest.empty()) {
    auto found = std::find_if(configWords.begin(), configWords.end(),
                              [&](const configWord& c) { return c.word == rest.front(); });
    if (found != configWords.end()) {
      inv.configAction = found->action;
      rest = rest.subspan(1);
    }
  }
  return parseMachineCommand(std::move(inv), named, rest);
}

}  // namespace

std::optional<command> detail::commandNamed(std::string_view word) {
  if (const commandWord* named = findCommand(word)) return named->command;
  return std::nullopt;
}

std::pair<invocation, std::optional<error>> parse(std::span<const std::string> all) {
  invocation inv;
  words rest = all;
  if (!rest.empty() && rest.front() == "--json") {
    inv.json = true;
    rest = rest.subspan(1);
  }
  if (rest.empty()) {
    if (inv.json) {
      inv.command = command::exec;
      inv.args = {"shaders", "--json"};
    } else {
      inv.command = command::ssh;
    }
    return done(std::move(inv));
  }

  const std::string& word = rest.front();
  rest = rest.subspan(1);
  if (const commandWord* named = findCommand(word)) {
    inv.command = named->command;
    if (inv.json && !named->withJson.empty()) return failed(std::move(inv), named->withJson);
    if (named->rest == following::copyWords) return parseCopy(std::move(inv), rest);
    if (named->rest == following::configWords) return parseConfigCommand(std::move(inv), *named, rest);
    if (named->rest == following::scriptWords) return parseStart(std::move(inv), rest);
    return parseMachineCommand(std::move(inv), *named, rest);
  }
  if (!namesScript(word)) return failed(std::move(inv), tryHelp);
  inv.command = command::script;
  return parseScript(std::move(inv), word, rest);
}

}  // namespace tw::cli
