/*
 * Feeds typed input to sessionEscapes block by block and checks what remains to be sent and
 * whether the session ends. The call to pass edits the block in place and returns true once "~."
 * is typed at the start of a line. Whether a line has just begun, and a tilde still waiting for
 * its next key, carry over between blocks, so each case starts with a new object.
 */
#include "remote/escapes.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/console.h"

namespace tw::remote {
namespace {

struct escapeCase {
  std::string name;
  std::vector<std::string> blocks;  // as read from the terminal, one read each
  std::string forwarded;
  bool ends;
};

// Lets GoogleTest name a failing case instead of dumping its bytes.
void PrintTo(const escapeCase& c, std::ostream* os) { *os << c.name; }

class escapeTable : public ::testing::TestWithParam<escapeCase> {};

TEST_P(escapeTable, forwardsOrActs) {
  const escapeCase& c = GetParam();
  testing::stringSink messages;
  sessionEscapes escapes(messages);
  std::string forwarded;
  bool ended = false;
  // A copy, because pass rewrites the block and the parameter is const.
  for (std::string block : c.blocks) {
    bool ends = escapes.pass(block);
    // Added before the end is acted on, since the last block can still hold text to send:
    // "ls\r~.rest" leaves "ls\r".
    forwarded += block;
    if (ends) {
      ended = true;
      break;
    }
  }
  EXPECT_EQ(forwarded, c.forwarded);
  EXPECT_EQ(ended, c.ends);
  EXPECT_EQ(messages.text, "");
}

INSTANTIATE_TEST_SUITE_P(
    escapes, escapeTable,
    ::testing::Values(escapeCase{"dotAtSessionStart", {"~."}, "", true},
                      escapeCase{"dotAfterEnter", {"ls\r~.rest"}, "ls\r", true},
                      escapeCase{"dotAfterLineFeed", {"ls\n~."}, "ls\n", true},
                      escapeCase{"splitAcrossReads", {"ls\r~", ".", "never"}, "ls\r", true},
                      escapeCase{"midLineIsTyped", {"a~."}, "a~.", false},
                      escapeCase{"doubledSendsOne", {"~~."}, "~.", false},
                      escapeCase{"otherKeyGoesWithIt", {"~x"}, "~x", false},
                      escapeCase{"tildeThenEnter", {"~\r~."}, "~\r", true},
                      escapeCase{"plainText", {"echo hi\r"}, "echo hi\r", false}),
    [](const ::testing::TestParamInfo<escapeCase>& info) { return info.param.name; });

TEST(sessionEscapes, questionMarkListsTheEscapesAndSendsNothing) {
  testing::stringSink messages;
  sessionEscapes escapes(messages);
  std::string block = "~?";
  bool ends = escapes.pass(block);
  EXPECT_EQ(block, "");
  EXPECT_FALSE(ends);
  EXPECT_NE(messages.text.find("~."), std::string::npos);
  // A carriage return goes with the line feed, as a terminal in raw mode needs to return to the
  // first column.
  EXPECT_NE(messages.text.find("\r\n"), std::string::npos);
  // The list leaves the line at its start, so an escape can follow at once.
  block = "~.";
  EXPECT_TRUE(escapes.pass(block));
}

}  // namespace
}  // namespace tw::remote
