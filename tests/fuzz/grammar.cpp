// The argument grammar, parse(), on command lines, with the copy rules in
// it: the input is the words, separated by NUL bytes. An accepted invocation
// names the command of its command word, a machine ID or none, and for scp
// a copy request whose remote path the remote shell can take as one word.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "cli/detail/command_words.h"
#include "cli/grammar.h"
#include "fuzz_check.h"

namespace tw::fuzz {
namespace {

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

void checkCopy(const cli::invocation& inv, const std::vector<std::string>& words) {
  check(!inv.json, "scp takes no --json");
  check(inv.copy.has_value(), "scp carries its path words");
  // The two words after "scp": an upload when the second one is the remote side.
  bool upload = words.back().find(':') != std::string::npos;
  check((inv.copy->way == cli::copyDirection::upload) == upload, "an upload exactly when the second word is remote");
  check(!inv.copy->local.empty(), "the local path is not empty");
  // Also when an upload into a folder got the local base name joined.
  check(fitsRemoteShell(inv.copy->remote), "the remote path has no line break or NUL and at most 1024 bytes",
        inv.copy->remote);
}

void checkAccepted(const cli::invocation& inv, const std::vector<std::string>& words) {
  std::size_t at = inv.json ? 1 : 0;
  std::string_view first = at < words.size() ? std::string_view(words[at]) : std::string_view();
  if (auto named = cli::detail::commandNamed(first)) check(inv.command == *named, "the command is the one its word names", first);
  check(inv.machine.empty() || isMachineId(inv.machine), "the machine is a machine ID or none", inv.machine);
  if (inv.command == cli::command::copy) checkCopy(inv, words);
  if (inv.command != cli::command::copy) check(!inv.copy, "only scp carries path words");
  // A script run and start name the script by the same rule.
  bool namesScript = inv.command == cli::command::script || inv.command == cli::command::start;
  if (namesScript)
    check((inv.script.ends_with(".py") || inv.script.ends_with(".sh")) && !inv.script.starts_with('-'),
          "a script is a .py or .sh path that is no option", inv.script);
  if (!namesScript) check(inv.script.empty(), "only a script run and start name a script");
  if (inv.command == cli::command::exec) check(!inv.args.empty(), "exec runs a command");
  if (inv.command == cli::command::ssh) check(!inv.json, "ssh writes no JSON");
  if (inv.command == cli::command::newLease || inv.command == cli::command::list)
    check(inv.machine.empty(), "new and list take no machine");
  bool takesWords = inv.command == cli::command::ssh || inv.command == cli::command::exec || namesScript ||
                    inv.command == cli::command::copy;
  check(takesWords || inv.args.empty(), "only ssh, exec, scp, scripts and start take more words");
  if (inv.command == cli::command::start) check(inv.machine.empty(), "start takes no machine");
}

}  // namespace

void fuzzOne(std::string_view input) {
  auto words = wordsOf(input);
  if (words.size() > 64) return;
  auto [inv, err] = cli::parse(words);
  check(inv.json == (!words.empty() && words.front() == "--json"), "json exactly when the first word is --json");
  if (err) {
    check(!err->message.empty(), "a usage error says what to do");
    return;
  }
  checkAccepted(inv, words);
}

}  // namespace tw::fuzz
