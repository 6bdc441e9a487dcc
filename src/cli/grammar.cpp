#include "cli/grammar.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "cli/copy_paths.h"
#include "cli/patterns.h"
#include "cli/tunnel_words.h"

namespace tw {
namespace {

using words = std::span<const std::string>;
using parsed = std::pair<invocation, std::optional<error>>;

constexpr std::string_view tryHelp = "try ./tarnwick ssh or ./tarnwick --help";

// The seven commands that may name a machine; only ssh and exec take words.
constexpr std::array machineCommands{"new", "ssh", "exec", "info", "list", "stop", "resume"};

bool isMachineCommand(std::string_view word) {
  return std::find(machineCommands.begin(), machineCommands.end(), word) != machineCommands.end();
}

bool isScriptPath(std::string_view word) { return word.ends_with(".py") || word.ends_with(".sh"); }

std::vector<std::string> toList(words rest) { return {rest.begin(), rest.end()}; }

parsed failed(invocation inv, std::string_view message) { return {std::move(inv), error(std::string(message))}; }

parsed parseCopy(invocation inv, words rest) {
  if (inv.json) return failed(std::move(inv), "scp writes a file directly. Omit --json");
  inv.args = toList(rest);
  auto request = copyPaths(rest);
  if (!request) return {std::move(inv), request.error()};
  inv.machine = request->machine;
  inv.copy = std::move(*request);
  return {std::move(inv), std::nullopt};
}

parsed parseMachineCommand(invocation inv, words rest) {
  // A first word that looks like a machine ID is taken as one, before "--" is
  // considered, so that an ID after "--" stays a remote command word.
  if (!rest.empty() && rest.front().starts_with("tw_")) {
    if (!isMachineId(rest.front()) || inv.command == "new" || inv.command == "list")
      return failed(std::move(inv), "invalid machine ID");
    inv.machine = rest.front();
    rest = rest.subspan(1);
  }
  if (inv.command == "ssh" || inv.command == "exec") {
    if (!rest.empty() && rest.front() == "--") rest = rest.subspan(1);
    if (inv.command == "exec" && rest.empty()) return failed(std::move(inv), "try ./tarnwick exec -- shaders");
    if (inv.command == "ssh" && inv.json) return failed(std::move(inv), "use exec for JSON output");
    inv.args = toList(rest);
    return {std::move(inv), std::nullopt};
  }
  if (!rest.empty()) return failed(std::move(inv), "unexpected argument. See ./tarnwick --help");
  return {std::move(inv), std::nullopt};
}

}  // namespace

std::pair<invocation, std::optional<error>> parse(std::span<const std::string> all) {
  invocation inv;
  words rest = all;
  if (!rest.empty() && rest.front() == "--json") {
    inv.json = true;
    rest = rest.subspan(1);
  }
  if (rest.empty()) {
    if (inv.json) {
      inv.command = "exec";
      inv.args = {"shaders", "--json"};
    } else {
      inv.command = "ssh";
    }
    return {std::move(inv), std::nullopt};
  }

  const std::string& word = rest.front();
  inv.command = word;
  rest = rest.subspan(1);
  if (word == "scp") return parseCopy(std::move(inv), rest);
  if (isMachineCommand(word)) return parseMachineCommand(std::move(inv), rest);
  if (isTunnelWord(word)) return parseTunnelWords(std::move(inv), rest);
  if (word.starts_with("-") || !isScriptPath(word)) return failed(std::move(inv), tryHelp);
  inv.command = "file";
  inv.script = word;
  inv.args = toList(rest);
  return {std::move(inv), std::nullopt};
}

}  // namespace tw
