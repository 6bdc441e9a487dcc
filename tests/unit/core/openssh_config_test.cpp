/*
 * Tests the edits made to OpenSSH config text: an Include line kept at the top of one file, and
 * blocks between marker comments, one per alias, in another. The functions take the file's text
 * and return the new text, so nothing is read from or written to disk here. The Include edits
 * return plain text, while the block functions can refuse a file whose markers do not pair up.
 */
#include "core/openssh_config.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tw::core {
namespace {

// The exact line, newline included, that the Include tests expect to be added.
const std::string include = "Include tarnwick.conf\n";
const std::string block = "Host tarnwick\n  User guest\n";
// The alias stands in both markers, which is how a block is found again and how its end is matched
// to its beginning.
const std::string marked = "# begin tarnwick host tarnwick\n" + block + "# end tarnwick host tarnwick\n";
const std::string machineBlock = "Host tw_0123456789abcdef\n  User guest\n";
const std::string machineMarked =
    "# begin tarnwick host tw_0123456789abcdef\n" + machineBlock + "# end tarnwick host tw_0123456789abcdef\n";

// The Include line goes on top once, and only that line comes off again:
// whatever else the file holds, its bytes come back as they were.
TEST(includeFirst, isAddedOnTopOnceAndRemovedToTheOriginalBytes) {
  struct row {
    std::string original;
    std::string installed;
  };
  // The first line is compared byte for byte. Another letter case, a trailing blank or a carriage
  // return makes it a different line, so the Include is added above it and removal leaves that
  // line alone.
  for (const auto& [original, installed] : std::vector<row>{
           {"", include},
           {"Host a\n  User b\n", include + "Host a\n  User b\n"},
           {"Host a\n  User b", include + "Host a\n  User b"},  // no final newline, and none is added
           {"\n\n", include + "\n\n"},
           // An Include of the file further down (inside a Host it applies to that host alone) is the user's.
           {"Host a\n  Include tarnwick.conf\n", include + "Host a\n  Include tarnwick.conf\n"},
           {"include tarnwick.conf\n", include + "include tarnwick.conf\n"},
           {"Include tarnwick.conf \n", include + "Include tarnwick.conf \n"},
           {"Include tarnwick.conf\r\nHost a\r\n", include + "Include tarnwick.conf\r\nHost a\r\n"},
       }) {
    // Three properties for each row: adding gives the expected text, adding again changes nothing,
    // and removing restores the original bytes.
    EXPECT_EQ(withIncludeFirst(original), installed) << original;
    EXPECT_EQ(withIncludeFirst(installed), installed) << original;
    EXPECT_EQ(withoutIncludeFirst(installed), original) << original;
  }
}

TEST(includeFirst, aFirstLineThatIsTheIncludeCountsWithOrWithoutItsNewline) {
  EXPECT_EQ(withIncludeFirst("Include tarnwick.conf"), "Include tarnwick.conf");
  EXPECT_EQ(withoutIncludeFirst("Include tarnwick.conf"), "");
  // Only one line comes off, so a second copy stays, as does an Include that is not on the first
  // line.
  EXPECT_EQ(withoutIncludeFirst(include + include), include);
  EXPECT_EQ(withoutIncludeFirst("Host a\n" + include), "Host a\n" + include);
}

TEST(hostBlock, isAddedReplacedInPlaceAndRemoved) {
  const std::string changed = "Host tarnwick\n  User guest\n  ProxyCommand moved\n";
  const std::string changedMarked =
      "# begin tarnwick host tarnwick\n" + changed + "# end tarnwick host tarnwick\n";
  struct row {
    const char* name;
    std::string file;
    std::string alias;
    std::string block;
    std::string added;
  };
  // The first block of the alias is replaced where it stands and later copies go, while text
  // around them stays in place. A newline is added where the file or the block lacks one, because
  // each marker needs a line of its own.
  for (const auto& [name, file, alias, text, added] : std::vector<row>{
           {"emptyFile", "", "tarnwick", block, marked},
           {"sameBlock", marked, "tarnwick", block, marked},
           {"otherAliasAppended", marked, "tw_0123456789abcdef", machineBlock, marked + machineMarked},
           {"changedInPlace", marked + machineMarked, "tarnwick", changed, changedMarked + machineMarked},
           {"changedBetweenOthers", "# mine\n" + marked + "# also mine\n", "tarnwick", changed,
            "# mine\n" + changedMarked + "# also mine\n"},
           {"noFinalNewline", "# mine", "tarnwick", block, "# mine\n" + marked},
           {"blockWithoutFinalNewline", "", "tarnwick", "Host tarnwick", "# begin tarnwick host tarnwick\n"
                                                                           "Host tarnwick\n"
                                                                           "# end tarnwick host tarnwick\n"},
           {"laterCopiesDropped", marked + machineMarked + marked, "tarnwick", changed, changedMarked + machineMarked},
       }) {
    auto result = withHostBlock(file, alias, text);
    // The streamed message is evaluated only on failure, so error() is not asked of a good result.
    ASSERT_TRUE(result) << name << ": " << result.error().message;
    EXPECT_EQ(*result, added) << name;
  }
}

TEST(hostBlock, removesEveryBlockOfTheAliasAndKeepsTheRest) {
  struct row {
    std::string file;
    std::string alias;
    std::string left;
  };
  // Removal drops the markers together with the block and takes every copy, not just the first. An
  // alias without a block leaves the text unchanged, and no final newline is added.
  for (const auto& [file, alias, left] : std::vector<row>{
           {marked, "tarnwick", ""},
           {marked + machineMarked, "tarnwick", machineMarked},
           {marked + machineMarked, "tw_0123456789abcdef", marked},
           {"# mine\n" + marked + "# also\n" + marked, "tarnwick", "# mine\n# also\n"},
           {machineMarked, "tarnwick", machineMarked},
           {"", "tarnwick", ""},
           // The end marker's line without its newline is still the block's end.
           {"# begin tarnwick host tarnwick\nHost tarnwick\n# end tarnwick host tarnwick", "tarnwick", ""},
           {"# mine", "", "# mine"},
       }) {
    auto result = withoutHostBlock(file, alias);
    ASSERT_TRUE(result) << file << result.error().message;
    EXPECT_EQ(*result, left) << file;
  }
}

TEST(hostBlock, aliasesAreListedInTheirOrder) {
  EXPECT_EQ(hostBlockAliases("").value(), std::vector<std::string>{});
  EXPECT_EQ(hostBlockAliases("# mine\nHost x\n").value(), std::vector<std::string>{});
  // The expected order is that of the file; sorting would put tarnwick first.
  EXPECT_EQ(hostBlockAliases(machineMarked + "# mine\n" + marked).value(),
            (std::vector<std::string>{"tw_0123456789abcdef", "tarnwick"}));
}

// Markers that do not pair up leave nothing to go by: every edit refuses and names the line.
TEST(hostBlock, markersThatDoNotPairUpAreRefused) {
  struct row {
    std::string file;
    std::string line;
  };
  // The line named is where the mismatch shows: the last line for a block left open, the end
  // marker that fits no open block, or a second begin inside a block. An empty alias is refused at
  // its begin marker.
  for (const auto& [file, line] : std::vector<row>{
           {"# begin tarnwick host tarnwick\nHost tarnwick\n", "2"},
           {"Host x\n# end tarnwick host tarnwick\n", "2"},
           {"# begin tarnwick host tarnwick\n# end tarnwick host other\n", "2"},
           {"# begin tarnwick host a\n# begin tarnwick host b\n# end tarnwick host b\n", "2"},
           {"# begin tarnwick host \n# end tarnwick host \n", "1"},
       }) {
    const std::string message = "its marker comments do not pair up at line " + line + "; mend them or remove the file";
    // Some rows hold no block for tarnwick at all, yet the edit is refused: the whole file has to
    // pair up, not just the blocks of the alias asked for.
    EXPECT_EQ(withHostBlock(file, "tarnwick", block).error().message, message) << file;
    EXPECT_EQ(withoutHostBlock(file, "tarnwick").error().message, message) << file;
    EXPECT_EQ(hostBlockAliases(file).error().message, message) << file;
  }
}

}  // namespace
}  // namespace tw::core
