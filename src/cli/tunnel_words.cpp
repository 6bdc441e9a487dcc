/*
 * Recognises two command words and parses what follows them, handing the invocation back with an
 * error or none.
 */
#include "cli/tunnel_words.h"

#include "cli/patterns.h"

namespace tw {

bool isTunnelWord(std::string_view word) { return word == "tunnel" || word == "ssh-config"; }

std::pair<invocation, std::optional<error>> parseTunnelWords(invocation inv, std::span<const std::string> rest) {
  // Moves inv out, so the result of a call must be returned at once.
  auto failed = [&inv](std::string message) { return std::pair{std::move(inv), std::optional(error(std::move(message)))}; };
  if (inv.json) {
    return failed(inv.command == "tunnel" ? "tunnel carries SSH bytes. Omit --json"
                                          : "ssh-config prints an OpenSSH configuration. Omit --json");
  }
  // The prefix alone decides: a malformed ID gets its own error, not the one for an unexpected
  // argument.
  if (!rest.empty() && rest.front().starts_with("tw_")) {
    if (!isMachineId(rest.front())) return failed("invalid machine ID");
    inv.machine = rest.front();
    rest = rest.subspan(1);
  }
  if (!rest.empty()) return failed("unexpected argument. See ./tarnwick --help");
  return {std::move(inv), std::nullopt};
}

}  // namespace tw
