/*
 * Feeds the words after "scp" through the full command-line parser and compares the resulting copy
 * request, or the usage message, with a table. toMachine, fromMachine and unusable build the rows,
 * fromWords turns a row's words into a request, and one parameterized test checks direction,
 * machine and paths. The builders leave one side of an accepted request empty; the test takes that
 * side from the row's first word instead.
 */
#include "cli/copy_paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/grammar.h"

namespace tw::cli {

using core::fail, core::result;

namespace {

using words = std::vector<std::string>;

// A well-formed machine ID: tw_ and 16 lowercase hex digits. Two refused rows miss this shape by
// uppercase digits or by one digit too few.
const std::string id = "tw_0123456789abcdef";
const std::string usage = "use ./tarnwick scp file [id]:path or ./tarnwick scp [id]:path file";
// A request as the grammar makes it from the words after "scp".
struct madeRequest {
  std::string machine;
  copyPaths request;
};

// Hands on parse's error as the failed result. On success inv.copy is dereferenced without a
// check, so parse has to fill it whenever it accepts an scp line.
result<madeRequest> fromWords(const words& input) {
  words line{"scp"};
  line.insert(line.end(), input.begin(), input.end());
  auto [inv, err] = parse(line);
  if (err) return fail(*err);
  return madeRequest{inv.machine, *inv.copy};
}

// ---- the words alone -------------------------------------------------------

struct copyCase {
  words input;
  std::optional<madeRequest> expected;  // nothing: the usage message
};

// The local path stays empty in the expected request because the test compares it with input[0],
// the word as typed.
copyCase toMachine(words input, std::string machine, std::string remote) {
  return {std::move(input),
          madeRequest{std::move(machine), copyPaths{"", std::move(remote), copyDirection::upload}}};
}
// Here the remote path stays empty; the test cuts it out of input[0].
copyCase fromMachine(words input, std::string local, std::string machine = "") {
  return {std::move(input),
          madeRequest{std::move(machine), copyPaths{std::move(local), "", copyDirection::download}}};
}
copyCase unusable(words input) { return {std::move(input), std::nullopt}; }

// Short and stable in test names: the words, escaped and cut.
void PrintTo(const copyCase& c, std::ostream* os) {
  std::string shown;
  for (const auto& word : c.input) {
    if (!shown.empty()) shown += ' ';
    // The cut comes first, so a path of 1025 bytes shows as 24 characters. Bytes outside printable
    // ASCII become a question mark: "a\nb" shows as a?b.
    for (unsigned char ch : word.substr(0, 24)) shown += ch >= 0x20 && ch < 0x7f ? std::string(1, static_cast<char>(ch)) : "?";
  }
  *os << '[' << shown << ']';
}

// The index keeps the names unique, which googletest requires. The first rows are upload0,
// download15 and refused21 of their kinds, so a row inserted in the middle renames those after it.
std::string caseName(const ::testing::TestParamInfo<copyCase>& info) {
  const auto& expected = info.param.expected;
  const char* kind = !expected ? "refused" : expected->request.way == copyDirection::upload ? "upload" : "download";
  return kind + std::to_string(info.index);
}

class copyRequestTable : public ::testing::TestWithParam<copyCase> {};

TEST_P(copyRequestTable, yieldsTheRequestOrTheUsageMessage) {
  const copyCase& c = GetParam();
  auto made = fromWords(c.input);
  if (!c.expected) {
    // The streamed value is evaluated only when the assertion fails, which is when made does hold
    // a request.
    ASSERT_FALSE(made.has_value()) << made->request.remote;
    EXPECT_EQ(made.error().message, usage);
    return;
  }
  ASSERT_TRUE(made.has_value()) << made.error().message;
  const copyPaths& request = made->request;
  const copyPaths& expected = c.expected->request;
  EXPECT_EQ(request.way, expected.way);
  EXPECT_EQ(made->machine, c.expected->machine);
  if (expected.way == copyDirection::upload) {
    EXPECT_EQ(request.remote, expected.remote);
    EXPECT_EQ(request.local, c.input[0]);
  } else {
    EXPECT_EQ(request.local, expected.local);
    // Splits at the first colon only, so the ID and ":a:b" must yield the remote path "a:b".
    EXPECT_EQ(request.remote, c.input[0].substr(c.input[0].find(':') + 1));
  }
}

// A remote path that is empty, "." or ends in a slash is a folder and gets the local base name:
// ":out/" with dir/notes.txt gives out/notes.txt. The limit of 1024 bytes applies after that join:
// 1022 + 1 + 1 = 1024 passes, 1023 + 1 + 1 = 1025 is refused. The row with a NUL byte passes its
// length, 4, since the string would otherwise end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    rules, copyRequestTable,
    ::testing::Values(
        toMachine({"notes.txt", ":"}, "", "notes.txt"),
        toMachine({"dir/notes.txt", ":."}, "", "notes.txt"),
        toMachine({"dir/notes.txt", ":out/"}, "", "out/notes.txt"),
        toMachine({"notes.txt", ":out//"}, "", "out/notes.txt"),
        toMachine({"notes.txt", ":/"}, "", "/notes.txt"),
        toMachine({"notes.txt", ":a/../b/"}, "", "b/notes.txt"),
        toMachine({"notes.txt", ":a/../b"}, "", "a/../b"),
        toMachine({"notes.txt", ":./x"}, "", "./x"),
        toMachine({"notes.txt", ":../"}, "", "../notes.txt"),
        toMachine({"dir/", ":"}, "", "dir"),
        toMachine({"notes.txt", id + ":copy.txt"}, id, "copy.txt"),
        toMachine({"notes.txt", id + ":"}, id, "notes.txt"),
        toMachine({"notes.txt", ":a:b"}, "", "a:b"),
        toMachine({"notes.txt", std::string(":") + std::string(1024, 'r')}, "", std::string(1024, 'r')),
        toMachine({"n", std::string(":") + std::string(1022, 'r') + "/"}, "", std::string(1022, 'r') + "/n"),
        // A local folder gets the remote base name when the local side is checked (remote/copy.h).
        fromMachine({":data.bin", "."}, "."),
        fromMachine({":logs/run.log", "/tmp"}, "/tmp"),
        fromMachine({":logs/run.log", "/tmp/"}, "/tmp/"),
        fromMachine({id + ":a:b", "/tmp"}, "/tmp", id),
        fromMachine({":logs/run.log", "/nonexistent-tw-folder/saved.log"}, "/nonexistent-tw-folder/saved.log"),
        fromMachine({":x", "./saved//y"}, "./saved//y"),
        unusable({"notes.txt", "tw_0123456789ABCDEF:x"}),
        unusable({"notes.txt", "tw_0123456789abcde:x"}),
        unusable({"notes.txt", "host:x"}),
        unusable({"a:b.txt", ":x"}),
        unusable({"a.txt", "b.txt"}),
        unusable({"", ":x"}),
        unusable({":x", ""}),
        unusable({":x"}),
        unusable({}),
        unusable({"a", ":x", "b"}),
        unusable({"notes.txt", std::string(":") + std::string(1025, 'r')}),
        unusable({"notes.txt", std::string(":") + std::string(1024, 'r') + "/"}),
        unusable({"notes.txt", ":a\nb"}),
        // The rules hold for the path as sent, with the local name joined to a folder.
        unusable({"n", std::string(":") + std::string(1023, 'r') + "/"}),
        unusable({"dir/a\nb", ":out/"}),
        unusable({"a\rb", ":"}),
        unusable({std::string(30, 'n'), std::string(":") + std::string(1000, 'r') + "/"}),
        unusable({"notes.txt", ":a\rb"}),
        unusable({"notes.txt", std::string(":a\0b", 4)}),
        unusable({":a\nb", "x"}),
        unusable({":logs/", "x"}),
        unusable({":", "x"}),
        unusable({":.", "x"}),
        unusable({":..", "x"}),
        unusable({":logs/..", "x"}),
        unusable({":logs/.", "x"}),
        unusable({":/", "x"})),
    caseName);

}  // namespace
}  // namespace tw::cli
