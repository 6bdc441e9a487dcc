#include "core/windows_command_line.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tw::core {
namespace {

// The arguments after the program's name as the C runtime of a Windows
// program splits its command line: blanks separate words outside quotes, a
// quote opens or closes a quoted part, and backslashes count only before a
// quote, two for one backslash and one for the quote itself.
std::vector<std::string> splitArguments(std::string_view line) {
  std::vector<std::string> words;
  std::size_t at = line.find('"', 1) + 1;  // past the program's quoted name
  for (;;) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (at == line.size()) return words;
    std::string word;
    bool quoted = false;
    while (at < line.size() && (quoted || (line[at] != ' ' && line[at] != '\t'))) {
      std::size_t backslashes = 0;
      while (at < line.size() && line[at] == '\\') ++backslashes, ++at;
      if (at < line.size() && line[at] == '"') {
        word.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) word += '"';
        else quoted = !quoted;
        ++at;
      } else {
        word.append(backslashes, '\\');
        if (at < line.size() && (quoted || (line[at] != ' ' && line[at] != '\t'))) word += line[at++];
      }
    }
    words.push_back(std::move(word));
  }
}

TEST(windowsArgument, quotesOnlyWhatTheSplitWouldChange) {
  struct row {
    std::string word, argument;
  };
  for (const auto& [word, argument] : std::vector<row>{
           {"tunnel", "tunnel"},
           {"C:\\Program Files\\x", "\"C:\\Program Files\\x\""},
           {"C:\\a\\b", "C:\\a\\b"},
           {"", "\"\""},
           {"a\tb", "\"a\tb\""},
           {"say \"hi\"", "\"say \\\"hi\\\"\""},
           {"a\\\"b", "\"a\\\\\\\"b\""},
           {"end\\ ", "\"end\\ \""},
           {"dir with space\\", "\"dir with space\\\\\""},
           {"two\\\\ ", "\"two\\\\ \""},
           {"\xc3\xa9t\xc3\xa9 d'hiver", "\"\xc3\xa9t\xc3\xa9 d'hiver\""},
       }) {
    EXPECT_EQ(windowsArgument(word), argument) << word;
  }
}

TEST(windowsCommandLine, splitsBackIntoTheSameWords) {
  std::vector<std::string> words{"tunnel", "", "a b", "\"", "\\\"", "x\\", "x\\ y\\", "\\\\server\\share\\", "tab\there",
                                 "C:/Users/O'Brien/%APPDATA%", "\xe6\x97\xa5\xe6\x9c\xac"};
  std::string line = windowsCommandLine("C:/Program Files/tarnwick/tarnwick.exe", words);
  EXPECT_TRUE(line.starts_with("\"C:/Program Files/tarnwick/tarnwick.exe\" tunnel \"\" \"a b\" ")) << line;
  EXPECT_EQ(splitArguments(line), words) << line;
}

}  // namespace
}  // namespace tw::core
