// builtInHostServices on nsswitch.conf text. What it gives is a hosts line of
// files and dns only, in the order of the file's hosts line, with the actions
// written after each; lines other than the first hosts line change nothing.
#include <string>
#include <vector>

#include "core/nsswitch.h"
#include "fuzz_check.h"

namespace tw::fuzz {

using core::builtInHostServices;

namespace {

// The words of a services line; an action "[...]" is one word with its blanks.
std::vector<std::string> wordsOf(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool inAction = false;
  for (char c : line) {
    if (c == '[') inAction = true;
    if (c == ']') inAction = false;
    if (!inAction && (c == ' ' || c == '\t')) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      continue;
    }
    word += c;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

void checkServices(std::string_view conf, std::string_view services) {
  check(!services.empty(), "the services are never empty");
  check(services.find_first_of("\n#") == std::string_view::npos, "the services are one line without a comment");
  auto words = wordsOf(services);
  check(words.front() == "files" || words.front() == "dns", "the services start with files or dns", services);
  for (const auto& word : words)
    check(word == "files" || word == "dns" || word.starts_with('['), "only files, dns and actions", word);
  // The services come from the file in its order: each service word is found
  // after the one before it.
  std::size_t at = 0;
  bool fromFile = true;
  for (const auto& word : words) {
    at = conf.find(word, at);
    fromFile = fromFile && at != std::string_view::npos;
    if (!fromFile) break;
    at += word.size();
  }
  check(fromFile || services == "files dns", "the services are the file's own, in its order", services);
}

}  // namespace

void fuzzOne(std::string_view input) {
  auto services = builtInHostServices(input);
  std::string conf(input);
  check(builtInHostServices("# hosts: mdns\npasswd: files systemd\n" + conf) == services,
        "comments and other databases before the hosts line change nothing");
  if (!services) return;
  checkServices(input, *services);
  check(builtInHostServices(conf + "\nhosts: mdns4_minimal\n") == services,
        "only the first hosts line counts");
  // The services read back as a hosts line next to a service that is not
  // built in give themselves again.
  check(builtInHostServices("hosts: mymachines " + *services) == services,
        "the services are a fixed point", *services);
}

}  // namespace tw::fuzz
