// The argument grammar, parse(), on command lines: the input is the words,
// separated by NUL bytes. An accepted invocation names a known command, a
// machine ID or none, and for scp a copy request that the remote shell can
// take as one word.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "cli/grammar.h"
#include "fuzz_check.h"

namespace tw::fuzz {
namespace {

constexpr std::array<std::string_view, 9> commands{"ssh", "exec", "new", "resume", "list",
                                                   "info", "stop", "scp", "file"};

std::vector<std::string> wordsOf(std::string_view input) {
  std::vector<std::string> words;
  if (input.empty()) return words;
  for (std::size_t start = 0;;) {
    auto end = input.find('\0', start);
    words.emplace_back(input.substr(start, end - start));
    if (end == std::string_view::npos) return words;
    start = end + 1;
  }
}

// "tw_" and 16 lower-case hex digits.
bool isMachineId(std::string_view text) {
  return text.size() == 19 && text.starts_with("tw_") &&
         std::all_of(text.begin() + 3, text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool fitsRemoteShell(std::string_view path) {
  return path.size() <= 1024 && path.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
}

void checkCopy(const invocation& inv, const std::vector<std::string>& words) {
  check(!inv.json, "scp takes no --json");
  check(inv.copy.has_value(), "scp carries its copy request");
  const copyRequest& copy = *inv.copy;
  check(copy.machine == inv.machine, "the copy names the invocation's machine");
  check(!copy.localPath.empty(), "the local path is not empty");
  // The two words after "scp": an upload when the second one is the remote side.
  bool upload = words.back().find(':') != std::string::npos;
  check(copy.upload() == upload, "an upload exactly when the second word is remote");
  // Also when an upload into a folder got the local base name joined.
  check(fitsRemoteShell(copy.remotePath), "the remote path has no line break or NUL and at most 1024 bytes",
        copy.remotePath);
}

void checkAccepted(const invocation& inv, const std::vector<std::string>& words) {
  check(std::find(commands.begin(), commands.end(), inv.command) != commands.end(), "the command is known",
        inv.command);
  check(inv.machine.empty() || isMachineId(inv.machine), "the machine is a machine ID or none", inv.machine);
  if (inv.command == "scp") checkCopy(inv, words);
  if (inv.command != "scp") check(!inv.copy, "only scp carries a copy request");
  if (inv.command == "file")
    check((inv.script.ends_with(".py") || inv.script.ends_with(".sh")) && !inv.script.starts_with('-'),
          "a script is a .py or .sh path that is no option", inv.script);
  if (inv.command == "exec") check(!inv.args.empty(), "exec runs a command");
  if (inv.command == "ssh") check(!inv.json, "ssh writes no JSON");
  if (inv.command == "new" || inv.command == "list") check(inv.machine.empty(), "new and list take no machine");
  bool takesWords = inv.command == "ssh" || inv.command == "exec" || inv.command == "file" || inv.command == "scp";
  check(takesWords || inv.args.empty(), "only ssh, exec, scp and scripts take more words", inv.command);
}

}  // namespace

void fuzzOne(std::string_view input) {
  auto words = wordsOf(input);
  if (words.size() > 64) return;
  auto [inv, err] = parse(words);
  check(inv.json == (!words.empty() && words.front() == "--json"), "json exactly when the first word is --json");
  if (err) {
    check(!err->message.empty(), "a usage error says what to do");
    return;
  }
  checkAccepted(inv, words);
}

}  // namespace tw::fuzz
