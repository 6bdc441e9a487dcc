#include "cli/grammar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw {
namespace {

using words = std::vector<std::string>;

const std::string id = "tw_0123456789abcdef";
const std::string tryHelp = "try ./tarnwick ssh or ./tarnwick --help";
const std::string invalidId = "invalid machine ID";
const std::string unexpected = "unexpected argument. See ./tarnwick --help";
const std::string tryExec = "try ./tarnwick exec -- shaders";
const std::string copyUsage = "use ./tarnwick scp file [id]:path or ./tarnwick scp [id]:path file";

struct accepted {
  words input;
  std::string command;
  std::string machine;
  std::string script;
  words args;
  bool json = false;
};

class parseAccepts : public testing::TestWithParam<accepted> {};

TEST_P(parseAccepts, yieldsTheInvocation) {
  const accepted& c = GetParam();
  auto [inv, err] = parse(c.input);
  ASSERT_FALSE(err.has_value()) << err->message;
  EXPECT_EQ(inv.command, c.command);
  EXPECT_EQ(inv.machine, c.machine);
  EXPECT_EQ(inv.script, c.script);
  EXPECT_EQ(inv.args, c.args);
  EXPECT_EQ(inv.json, c.json);
}

INSTANTIATE_TEST_SUITE_P(
    grammar, parseAccepts,
    testing::Values(
        accepted{{}, "ssh", "", "", {}},
        accepted{{"--json"}, "exec", "", "", {"shaders", "--json"}, true},
        accepted{{"ssh"}, "ssh", "", "", {}},
        accepted{{"ssh", id}, "ssh", id, "", {}},
        accepted{{"ssh", id, "--", "ls", "-l"}, "ssh", id, "", {"ls", "-l"}},
        accepted{{"ssh", "--", id}, "ssh", "", "", {id}},
        accepted{{"ssh", "tw"}, "ssh", "", "", {"tw"}},
        accepted{{"ssh", "TW_0123456789ABCDEF"}, "ssh", "", "", {"TW_0123456789ABCDEF"}},
        accepted{{"ssh", "ls", "--", "x"}, "ssh", "", "", {"ls", "--", "x"}},
        accepted{{"ssh", "--json"}, "ssh", "", "", {"--json"}},
        accepted{{"info", id}, "info", id, "", {}},
        accepted{{"info"}, "info", "", "", {}},
        accepted{{"stop", id}, "stop", id, "", {}},
        accepted{{"resume", id}, "resume", id, "", {}},
        accepted{{"new"}, "new", "", "", {}},
        accepted{{"list"}, "list", "", "", {}},
        accepted{{"--json", "list"}, "list", "", "", {}, true},
        accepted{{"exec", "--", "--"}, "exec", "", "", {"--"}},
        accepted{{"exec", "ls"}, "exec", "", "", {"ls"}},
        accepted{{"exec", id, "--", "echo", "hi"}, "exec", id, "", {"echo", "hi"}},
        accepted{{"--json", "exec", "--", "shaders"}, "exec", "", "", {"shaders"}, true},
        accepted{{"exec", "--json"}, "exec", "", "", {"--json"}},
        accepted{{"test.py", "a", "b"}, "file", "", "test.py", {"a", "b"}},
        accepted{{"test.py", "--json"}, "file", "", "test.py", {"--json"}},
        accepted{{"dir/run.sh"}, "file", "", "dir/run.sh", {}},
        accepted{{".py"}, "file", "", ".py", {}},
        accepted{{"--json", "test.py"}, "file", "", "test.py", {}, true},
        accepted{{"scp", "notes.txt", ":"}, "scp", "", "", {"notes.txt", ":"}},
        accepted{{"scp", id + ":logs/run.log", "saved.log"}, "scp", id, "", {id + ":logs/run.log", "saved.log"}}));

struct refused {
  words input;
  std::string message;
  bool json = false;
};

class parseRefuses : public testing::TestWithParam<refused> {};

TEST_P(parseRefuses, withTheUsageMessage) {
  const refused& c = GetParam();
  auto [inv, err] = parse(c.input);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message, c.message);
  // The JSON switch is known even when parsing fails, so the error is reported in its form.
  EXPECT_EQ(inv.json, c.json);
}

INSTANTIATE_TEST_SUITE_P(
    grammar, parseRefuses,
    testing::Values(
        refused{{"ssh", "tw_"}, invalidId},
        refused{{"ssh", "tw_0123456789ABCDEF"}, invalidId},
        refused{{"ssh", "tw_0123456789abcdef0"}, invalidId},
        refused{{"ssh", "tw_0123456789abcdef\n"}, invalidId},
        refused{{"new", id}, invalidId},
        refused{{"list", id}, invalidId},
        refused{{"new", "x"}, unexpected},
        refused{{"info", id, "x"}, unexpected},
        refused{{"stop", "--"}, unexpected},
        refused{{"exec"}, tryExec},
        refused{{"exec", "--"}, tryExec},
        refused{{"exec", id}, tryExec},
        refused{{"exec", id, "--"}, tryExec},
        refused{{"--json", "ssh"}, "use exec for JSON output", true},
        refused{{"--json", "ssh", "ls"}, "use exec for JSON output", true},
        refused{{"--json", "ssh", "tw_zz"}, invalidId, true},
        refused{{"--json", "scp", "a", ":b"}, "scp writes a file directly. Omit --json", true},
        refused{{"--json", "--json"}, tryHelp, true},
        refused{{"--json", "--help"}, tryHelp, true},
        refused{{"-h", "ssh"}, tryHelp},
        refused{{"--HELP"}, tryHelp},
        refused{{"-help"}, tryHelp},
        refused{{"---help"}, tryHelp},
        refused{{"test.PY"}, tryHelp},
        refused{{"test.py.txt"}, tryHelp},
        refused{{"-x.py"}, tryHelp},
        refused{{"py"}, tryHelp},
        refused{{"SSH"}, tryHelp},
        refused{{"status"}, tryHelp},
        refused{{id}, tryHelp},
        refused{{""}, tryHelp},
        refused{{"scp"}, copyUsage},
        refused{{"scp", "a.txt", "b.txt"}, copyUsage},
        refused{{"scp", "a", ":b", "c"}, copyUsage}));

}  // namespace
}  // namespace tw
