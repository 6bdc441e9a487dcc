#include "cli/grammar.h"

#include <gtest/gtest.h>

#include <ostream>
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
  const char* name;
  words input;
  std::string command;
  std::string machine;
  std::string script;
  words args;
  bool json = false;
};

// Cases show as their names, not as their bytes, so test names stay the same between builds.
void PrintTo(const accepted& c, std::ostream* out) { *out << c.name; }

template <class row>
std::string caseName(const testing::TestParamInfo<row>& info) {
  return info.param.name;
}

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
        accepted{"noArguments", {}, "ssh", "", "", {}},
        accepted{"jsonAlone", {"--json"}, "exec", "", "", {"shaders", "--json"}, true},
        accepted{"ssh", {"ssh"}, "ssh", "", "", {}},
        accepted{"sshMachine", {"ssh", id}, "ssh", id, "", {}},
        accepted{"sshMachineCommand", {"ssh", id, "--", "ls", "-l"}, "ssh", id, "", {"ls", "-l"}},
        accepted{"sshIdAfterDashesIsCommand", {"ssh", "--", id}, "ssh", "", "", {id}},
        accepted{"sshShortWordIsCommand", {"ssh", "tw"}, "ssh", "", "", {"tw"}},
        accepted{"sshUppercaseIdIsCommand", {"ssh", "TW_0123456789ABCDEF"}, "ssh", "", "", {"TW_0123456789ABCDEF"}},
        accepted{"sshCommandKeepsLaterDashes", {"ssh", "ls", "--", "x"}, "ssh", "", "", {"ls", "--", "x"}},
        accepted{"sshJsonIsArgument", {"ssh", "--json"}, "ssh", "", "", {"--json"}},
        accepted{"infoMachine", {"info", id}, "info", id, "", {}},
        accepted{"info", {"info"}, "info", "", "", {}},
        accepted{"stopMachine", {"stop", id}, "stop", id, "", {}},
        accepted{"resumeMachine", {"resume", id}, "resume", id, "", {}},
        accepted{"new", {"new"}, "new", "", "", {}},
        accepted{"list", {"list"}, "list", "", "", {}},
        accepted{"jsonList", {"--json", "list"}, "list", "", "", {}, true},
        accepted{"execDashesAsCommand", {"exec", "--", "--"}, "exec", "", "", {"--"}},
        accepted{"execCommand", {"exec", "ls"}, "exec", "", "", {"ls"}},
        accepted{"execMachineCommand", {"exec", id, "--", "echo", "hi"}, "exec", id, "", {"echo", "hi"}},
        accepted{"jsonExec", {"--json", "exec", "--", "shaders"}, "exec", "", "", {"shaders"}, true},
        accepted{"execJsonIsArgument", {"exec", "--json"}, "exec", "", "", {"--json"}},
        accepted{"fileArguments", {"test.py", "a", "b"}, "file", "", "test.py", {"a", "b"}},
        accepted{"fileJsonIsArgument", {"test.py", "--json"}, "file", "", "test.py", {"--json"}},
        accepted{"fileInFolder", {"dir/run.sh"}, "file", "", "dir/run.sh", {}},
        accepted{"bareSuffixIsFile", {".py"}, "file", "", ".py", {}},
        accepted{"jsonFile", {"--json", "test.py"}, "file", "", "test.py", {}, true},
        accepted{"scpUpload", {"scp", "notes.txt", ":"}, "scp", "", "", {"notes.txt", ":"}},
        accepted{"scpDownloadNamesMachine", {"scp", id + ":logs/run.log", "saved.log"}, "scp", id, "",
                 {id + ":logs/run.log", "saved.log"}}),
    caseName<accepted>);

struct refused {
  const char* name;
  words input;
  std::string message;
  bool json = false;
};

void PrintTo(const refused& c, std::ostream* out) { *out << c.name; }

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
        refused{"idWithoutDigits", {"ssh", "tw_"}, invalidId},
        refused{"uppercaseHexId", {"ssh", "tw_0123456789ABCDEF"}, invalidId},
        refused{"idTooLong", {"ssh", "tw_0123456789abcdef0"}, invalidId},
        refused{"idWithLineFeed", {"ssh", "tw_0123456789abcdef\n"}, invalidId},
        refused{"newTakesNoId", {"new", id}, invalidId},
        refused{"listTakesNoId", {"list", id}, invalidId},
        refused{"newExtraArgument", {"new", "x"}, unexpected},
        refused{"infoExtraArgument", {"info", id, "x"}, unexpected},
        refused{"stopDashes", {"stop", "--"}, unexpected},
        refused{"execWithoutCommand", {"exec"}, tryExec},
        refused{"execDashesWithoutCommand", {"exec", "--"}, tryExec},
        refused{"execMachineWithoutCommand", {"exec", id}, tryExec},
        refused{"execMachineDashesWithoutCommand", {"exec", id, "--"}, tryExec},
        refused{"jsonSsh", {"--json", "ssh"}, "use exec for JSON output", true},
        refused{"jsonSshCommand", {"--json", "ssh", "ls"}, "use exec for JSON output", true},
        refused{"jsonSshInvalidId", {"--json", "ssh", "tw_zz"}, invalidId, true},
        refused{"jsonScp", {"--json", "scp", "a", ":b"}, "scp writes a file directly. Omit --json", true},
        refused{"jsonTwice", {"--json", "--json"}, tryHelp, true},
        refused{"jsonHelp", {"--json", "--help"}, tryHelp, true},
        refused{"helpBeforeCommand", {"-h", "ssh"}, tryHelp},
        refused{"uppercaseHelp", {"--HELP"}, tryHelp},
        refused{"singleDashHelp", {"-help"}, tryHelp},
        refused{"tripleDashHelp", {"---help"}, tryHelp},
        refused{"uppercaseSuffix", {"test.PY"}, tryHelp},
        refused{"otherSuffix", {"test.py.txt"}, tryHelp},
        refused{"fileLikeOption", {"-x.py"}, tryHelp},
        refused{"suffixWithoutDot", {"py"}, tryHelp},
        refused{"uppercaseCommand", {"SSH"}, tryHelp},
        refused{"unknownCommand", {"status"}, tryHelp},
        refused{"idAlone", {id}, tryHelp},
        refused{"emptyWord", {""}, tryHelp},
        refused{"scpAlone", {"scp"}, copyUsage},
        refused{"scpNoRemoteSide", {"scp", "a.txt", "b.txt"}, copyUsage},
        refused{"scpThreePaths", {"scp", "a", ":b", "c"}, copyUsage}),
    caseName<refused>);

}  // namespace
}  // namespace tw
