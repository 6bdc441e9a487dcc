/*
 * Feeds tables of paths to the path functions and compares what comes back with exact text. Plain
 * loops serve the small tables, and parameterised suites serve baseName, folderOf and joinPath, so
 * that each row of those runs as a test of its own. A row's name becomes part of its test's name,
 * and PrintTo shows its input when it fails. joinPath resolves "." and ".." in its result, while
 * folderOf and entryIn must leave the path as it was written.
 */
#include "core/path.h"

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

namespace tw::core {
namespace {

// Only slashes at the end go: "a//b" keeps its doubled slash, "///" shrinks to the root "/" and
// not to nothing, and the empty path stays empty.
TEST(withoutTrailingSlashes, keepsTheRootAndEverythingBeforeTheSlashes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a/b//", "a/b"}, {"a//b", "a//b"}, {"///", "/"}, {"/", "/"}, {"", ""}};
  for (auto [path, stripped] : cases) EXPECT_EQ(withoutTrailingSlashes(path), stripped) << path;
}

// One row for baseNameTable and folderOfTable. GoogleTest accepts only letters, digits and
// underscores in name, and no name twice within one suite.
struct pathCase {
  std::string name;
  std::string path, expected;
};

// Without this generator GoogleTest would number the rows, and a failure would not tell which kind
// of path broke.
std::string nameOf(const ::testing::TestParamInfo<pathCase>& info) { return info.param.name; }
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// pathCase.
void PrintTo(const pathCase& c, std::ostream* os) { *os << '"' << c.path << '"'; }

class baseNameTable : public ::testing::TestWithParam<pathCase> {};

TEST_P(baseNameTable, keepsTheLastElement) { EXPECT_EQ(baseName(GetParam().path), GetParam().expected); }

// Trailing slashes are dropped before the last element is taken, so "a/b//" gives "b". The empty
// path gives ".", slashes alone give "/", and "." and ".." count as elements like any other.
INSTANTIATE_TEST_SUITE_P(paths, baseNameTable,
                         ::testing::Values(pathCase{"empty", "", "."}, pathCase{"root", "/", "/"},
                                           pathCase{"slashes", "///", "/"}, pathCase{"plain", "a", "a"},
                                           pathCase{"nested", "a/b", "b"}, pathCase{"trailingSlashes", "a/b//", "b"},
                                           pathCase{"rooted", "/a", "a"}, pathCase{"dot", "a/.", "."},
                                           pathCase{"dotDot", "a/..", ".."}, pathCase{"doubleSlash", "a//b", "b"}),
                         nameOf);

class folderOfTable : public ::testing::TestWithParam<pathCase> {};

TEST_P(folderOfTable, dropsTheLastElementAsWritten) { EXPECT_EQ(folderOf(GetParam().path), GetParam().expected); }

// A trailing slash does not make an empty last element: "a/x/" gives "a", not "a/x". The slashes
// before the dropped element go too, except for the root's, and a path without a folder gives ".".
INSTANTIATE_TEST_SUITE_P(paths, folderOfTable,
                         ::testing::Values(pathCase{"bare", "x", "."}, pathCase{"nested", "a/b/x", "a/b"},
                                           pathCase{"rooted", "/x", "/"}, pathCase{"doubled", "a//x", "a"},
                                           pathCase{"notCleaned", "a/../b/x", "a/../b"},
                                           pathCase{"trailingSlash", "a/x/", "a"}, pathCase{"dotFolder", "./x", "."}),
                         nameOf);

struct joinCase {
  std::string name;
  std::string first, second, joined;
};

class joinTable : public ::testing::TestWithParam<joinCase> {};

TEST_P(joinTable, joinsAndCleans) {
  const joinCase& c = GetParam();
  EXPECT_EQ(joinPath(c.first, c.second), c.joined) << c.first << " + " << c.second;
}

void PrintTo(const joinCase& c, std::ostream* os) { *os << '"' << c.first << "\" + \"" << c.second << '"'; }

// A ".." removes the element before it, if there is one: "a/b/../.." comes to nothing, so the ".."
// joined to it stays as "..". At the root there is nothing above, so "/.." with "x" is "/x". A
// second part that starts with a slash is still placed under the first: "a" with "/" is "a".
INSTANTIATE_TEST_SUITE_P(
    paths, joinTable,
    ::testing::Values(joinCase{"emptyFirst", "", "x", "x"}, joinCase{"bothEmpty", "", "", "."},
                      joinCase{"dotFirst", ".", "x", "x"}, joinCase{"doubledSlash", "out//", "x", "out/x"},
                      joinCase{"root", "/", "x", "/x"}, joinCase{"rootAlone", "/", "", "/"},
                      joinCase{"emptySecond", "a", "", "a"}, joinCase{"dotDotInFirst", "a/../b/", "x", "b/x"},
                      joinCase{"dotDotSecond", "a/./b", "..", "a"}, joinCase{"aboveStart", "a/..", "..", ".."},
                      joinCase{"keepsLeadingDotDots", "../..", "x", "../../x"},
                      joinCase{"dotDotTwice", "..", "..", "../.."}, joinCase{"nothingAboveRoot", "/..", "x", "/x"},
                      joinCase{"rootStays", "/../..", "", "/"}, joinCase{"backToAbove", "a/b/../..", "..", ".."},
                      joinCase{"manySlashes", "//a//", "b//", "/a/b"}, joinCase{"slashSecond", "a", "/", "a"},
                      joinCase{"dots", "./.", ".", "."}),
    [](const ::testing::TestParamInfo<joinCase>& info) { return info.param.name; });

// A slash is added only where the folder does not end in one, so "/" gives "/x" and not "//x". The
// ".." has to stay, because "a/../b" and "b" can be different folders when "a" is a symbolic link.
TEST(entryIn, joinsWithoutCleaning) {
  EXPECT_EQ(entryIn("a/../b", "x"), "a/../b/x");
  EXPECT_EQ(entryIn("/", "x"), "/x");
  EXPECT_EQ(entryIn("a/", "x"), "a/x");
}

TEST(withForwardSlashes, turnsEveryBackslashIntoASlashAndBack) {
  EXPECT_EQ(withForwardSlashes("C:\\Users\\a b\\x/y"), "C:/Users/a b/x/y");
  EXPECT_EQ(withForwardSlashes("\\\\server\\share\\"), "//server/share/");
  EXPECT_EQ(withForwardSlashes("/already/so"), "/already/so");
  EXPECT_EQ(withBackslashes("C:/Users/a b\\x"), "C:\\Users\\a b\\x");
}

// Needs a letter, a colon and a slash of either kind, or two leading slashes, which may be mixed
// as in "\/mixed". "C:x" depends on the drive's current folder and "/Users" on the current drive,
// so neither is absolute.
TEST(isAbsoluteWindowsPath, isADriveWithItsRootOrANetworkPath) {
  const std::pair<std::string_view, bool> cases[] = {
      {"C:/Users", true},  {"c:\\x", true}, {"Z:/", true},        {"//server/share", true}, {"\\\\server\\share", true},
      {"C:", false},       {"C:x", false},   {"/Users", false},    {"\\Users", false},        {"Users", false},
      {"", false},         {"1:/x", false},  {"\\/mixed", true},
  };
  for (auto [path, absolute] : cases) EXPECT_EQ(isAbsoluteWindowsPath(path), absolute) << path;
}

}  // namespace
}  // namespace tw::core
