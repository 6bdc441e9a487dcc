/*
 * Pins the fixed texts the program prints: the help, the version line and the license notices. A
 * small line splitter lets the tests check layout as well as content, and the option lookup is
 * tested against these same texts, so a change of wording or spacing shows up here.
 */
#include "cli/help.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::cli {
namespace {

// The piece after the last newline is kept even when empty: "a\n" gives "a" and "", so ten lines
// mean nine newlines.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1)
    out.emplace_back(text.substr(start, end - start));
  out.emplace_back(text.substr(start));
  return out;
}

TEST(helpText, isTenLinesWithTheCommandDescriptionsInColumn31) {
  ASSERT_EQ(helpText.size(), 512u);
  auto all = lines(helpText);
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all[0], "Rent the Jetson Orin Nano.");
  EXPECT_EQ(all[1], "");
  EXPECT_EQ(all[5], "");
  // Column 31 is index 30, with two spaces before it.
  for (std::size_t i = 2; i <= 4; ++i) {
    EXPECT_TRUE(all[i].starts_with("  ./tarnwick ")) << all[i];
    EXPECT_EQ(all[i][28], ' ') << all[i];
    EXPECT_EQ(all[i][29], ' ') << all[i];
    EXPECT_NE(all[i][30], ' ') << all[i];
  }
}

TEST(fixedOptionText, answersOnlyTheFourOptionsAsWritten) {
  EXPECT_EQ(fixedOptionText("-h"), std::string(helpText) + "\n");
  EXPECT_EQ(fixedOptionText("--help"), std::string(helpText) + "\n");
#if defined(_WIN32)
  EXPECT_EQ(fixedOptionText("--version"), "tarnwick 3 (windows/amd64)\n");
#elif defined(__aarch64__)
  EXPECT_EQ(fixedOptionText("--version"), "tarnwick 3 (linux/arm64)\n");
#else
  EXPECT_EQ(fixedOptionText("--version"), "tarnwick 3 (linux/amd64)\n");
#endif
  // Unlike the help, the notices get no added newline, as they already end in one.
  EXPECT_EQ(fixedOptionText("--licenses"), noticesText);
  // Near misses in case, dashes, spelling or a trailing space must give no text.
  for (std::string_view other : {"-H", "--HELP", "-help", "---help", "--h", "-version", "--Version", "--licences",
                                 "--license", "--licenses ", "help", "", "--json"})
    EXPECT_FALSE(fixedOptionText(other).has_value()) << other;
}

TEST(noticesText, opensWithTheProgramAndEndsWithOneNewline) {
  ASSERT_FALSE(noticesText.empty());
  auto first = lines(noticesText).front();
  EXPECT_NE(first.find("tarnwick"), std::string::npos);
  EXPECT_TRUE(noticesText.ends_with("\n"));
  EXPECT_FALSE(noticesText.ends_with("\n\n"));
}

}  // namespace
}  // namespace tw::cli
