/*
 * Checks how command-line words become an invocation or an error message. Two tables drive most of
 * it: accepted rows list the expected fields of the invocation, refused rows the exact message and
 * whether JSON output was asked for. Copy paths and forwarded ports have their own tests with
 * local tables, because the accepted rows have no fields for them. Nothing is run; the tests call
 * parse, or the lookup of command words beneath it, and compare what comes back.
 */
#include "cli/grammar.h"

#include "cli/detail/command_words.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace tw::cli {
namespace {

using words = std::vector<std::string>;

// The valid ID that the rows share: tw_ followed by 16 lowercase hex digits. Rows that need a bad
// one spell it out.
const std::string id = "tw_0123456789abcdef";
// Expected when the word in command position is neither a command nor a script name, such as
// "status", "SSH" or "test.PY".
const std::string tryHelp = "try ./tarnwick ssh or ./tarnwick --help";
// Expected when the word in the ID's place starts with lowercase tw_ but is not a full ID, and
// also when new or list is given an ID, even a valid one.
const std::string invalidId = "invalid machine ID";
// Expected for a word the command has no place for. A second valid ID counts as one too:
// "ssh-config" with two IDs gives this message, not the one about IDs.
const std::string unexpected = "unexpected argument. See ./tarnwick --help";
// Shared by the four ways to leave out the command of exec: with or without a machine, with or
// without the dashes.
const std::string tryExec = "try ./tarnwick exec -- shaders";
// The same text stands in copy_paths_test.cpp, so a change of the wording has to reach both files.
const std::string copyUsage = "use ./tarnwick scp file [id]:path or ./tarnwick scp [id]:path file";
const std::string startUsage = "use ./tarnwick start FILE.py|FILE.sh [ARG...]";
const std::string forwardUsage = "name a port to forward: ./tarnwick forward [ID] PORT[:REMOTE_PORT]...";

std::string invalidPort(const std::string& word) {
  return "invalid port \"" + word + "\": use PORT or PORT:REMOTE_PORT, each from 1 to 65535";
}

// One accepted command line. Rows are filled by position, so a new field belongs at the end with a
// default, or the existing rows have to change.
struct accepted {
  const char* name;
  words input;
  // Written with its namespace because the member has the same name as its type.
  cli::command command;
  // Empty when the words name no machine; the parser is not expected to fill in a default.
  std::string machine;
  std::string script;
  // The words left for the command or script, in order. For scp these are both path words as
  // typed, with the ID still in front of the colon.
  words args;
  // Rows that set configAction must write this one out as well, since it comes first.
  bool json = false;
  sshConfigAction configAction = sshConfigAction::print;
};

// Cases show as their names, not as their bytes, so test names stay the same between builds.
void PrintTo(const accepted& c, std::ostream* out) { *out << c.name; }

// Serves both tables, as it needs nothing but a name member. Googletest accepts letters, digits
// and underscores here and wants each name once per table.
template <class row>
std::string caseName(const testing::TestParamInfo<row>& info) {
  return info.param.name;
}

class parseAccepts : public testing::TestWithParam<accepted> {};

// Covers the split copy request, which the accepted table leaves out; that table's scp rows check
// just the raw words.
TEST(parseCopy, splitsTheTwoWordsIntoTheirSides) {
  struct row {
    words input;
    std::string machine, local, remote;
    copyDirection way;
  };
  // The side with the leading colon or ID is the remote one and sets the direction. A bare ":"
  // takes over the local name, so notes.txt arrives as notes.txt, and only the first colon splits:
  // the ID with ":b:c" gives the path "b:c".
  const row rows[] = {
      {{"scp", "notes.txt", ":"}, "", "notes.txt", "notes.txt", copyDirection::upload},
      {{"scp", "a", id + ":b:c"}, id, "a", "b:c", copyDirection::upload},
      {{"scp", ":x/y", "saved"}, "", "saved", "x/y", copyDirection::download},
      {{"scp", id + ":f", "."}, id, ".", "f", copyDirection::download},
  };
  for (const auto& r : rows) {
    auto [inv, err] = parse(r.input);
    ASSERT_FALSE(err.has_value()) << err->message;
    // An assertion that ends the test, because the lines below dereference the optional.
    ASSERT_TRUE(inv.copy.has_value());
    EXPECT_EQ(inv.machine, r.machine);
    EXPECT_EQ(inv.copy->local, r.local);
    EXPECT_EQ(inv.copy->remote, r.remote);
    EXPECT_EQ(inv.copy->way, r.way);
  }
}

// Ports are compared as a whole list, so their order on the command line has to be kept.
TEST(parsePorts, pairsEachLocalPortWithTheMachinesPort) {
  struct row {
    words input;
    std::string machine;
    std::vector<forwardedPort> ports;
  };
  // One number stands for both ends: "8888" gives 8888 and 8888, "6006:16006" gives local 6006 and
  // remote 16006. The third row takes the limits 1 and 65535, and the fourth shows that a leading
  // zero is dropped and the number stays decimal: "08080" is 8080.
  const row rows[] = {
      {{"forward", "8888"}, "", {{8888, 8888}}},
      {{"forward", "8888", "6006:16006"}, "", {{8888, 8888}, {6006, 16006}}},
      {{"forward", id, "1", "65535:1"}, id, {{1, 1}, {65535, 1}}},
      {{"forward", "08080:80"}, "", {{8080, 80}}},
  };
  for (const auto& r : rows) {
    auto [inv, err] = parse(r.input);
    ASSERT_FALSE(err.has_value()) << err->message;
    EXPECT_EQ(inv.command, command::forward);
    EXPECT_EQ(inv.machine, r.machine);
    EXPECT_EQ(inv.ports, r.ports);
  }
}

// Two commands have enumerators that differ from their words: "scp" is copy and "new" is newLease.
TEST(commandNamed, knowsTheCommandWordsOnly) {
  EXPECT_EQ(detail::commandNamed("scp"), command::copy);
  EXPECT_EQ(detail::commandNamed("new"), command::newLease);
  // A script name is no command word; parse recognizes it separately by its suffix.
  EXPECT_EQ(detail::commandNamed("test.py"), std::nullopt);
  EXPECT_EQ(detail::commandNamed("SSH"), std::nullopt);
}

// Fields a row leaves at their defaults are compared too, so a JSON switch or configuration action
// that turns up unasked fails the row.
TEST_P(parseAccepts, yieldsTheInvocation) {
  const accepted& c = GetParam();
  auto [inv, err] = parse(c.input);
  ASSERT_FALSE(err.has_value()) << err->message;
  EXPECT_EQ(inv.command, c.command);
  EXPECT_EQ(inv.machine, c.machine);
  EXPECT_EQ(inv.script, c.script);
  EXPECT_EQ(inv.args, c.args);
  EXPECT_EQ(inv.json, c.json);
  EXPECT_EQ(inv.configAction, c.configAction);
}

// No words at all mean ssh, and "--json" alone means exec with "shaders --json". The switch counts
// only as the first word: after exec, ssh or a script name it is an ordinary argument. An ID is
// taken as the machine directly after the command; behind "--" it belongs to the remote command.
// Just the first "--" is dropped, so "exec -- --" runs "--". For ssh, "tw" and an ID in capitals
// are commands, as they lack the lowercase tw_ prefix.
INSTANTIATE_TEST_SUITE_P(
    grammar, parseAccepts,
    testing::Values(
        accepted{"noArguments", {}, command::ssh, "", "", {}},
        accepted{"jsonAlone", {"--json"}, command::exec, "", "", {"shaders", "--json"}, true},
        accepted{"ssh", {"ssh"}, command::ssh, "", "", {}},
        accepted{"tunnel", {"tunnel"}, command::tunnel, "", "", {}},
        accepted{"tunnelMachine", {"tunnel", id}, command::tunnel, id, "", {}},
        accepted{"sshConfig", {"ssh-config"}, command::sshConfig, "", "", {}},
        accepted{"sshConfigMachine", {"ssh-config", id}, command::sshConfig, id, "", {}},
        accepted{"sshConfigInstall", {"ssh-config", "--install"}, command::sshConfig, "", "", {}, false,
                 sshConfigAction::install},
        accepted{"sshConfigInstallMachine", {"ssh-config", "--install", id}, command::sshConfig, id, "", {}, false,
                 sshConfigAction::install},
        accepted{"sshConfigUninstall", {"ssh-config", "--uninstall"}, command::sshConfig, "", "", {}, false,
                 sshConfigAction::uninstall},
        accepted{"sshConfigUninstallMachine", {"ssh-config", "--uninstall", id}, command::sshConfig, id, "", {},
                 false, sshConfigAction::uninstall},
        accepted{"tunnelScriptIsAScript", {"tunnel.sh"}, command::script, "", "tunnel.sh", {}},
        accepted{"sshMachine", {"ssh", id}, command::ssh, id, "", {}},
        accepted{"sshMachineCommand", {"ssh", id, "--", "ls", "-l"}, command::ssh, id, "", {"ls", "-l"}},
        accepted{"sshIdAfterDashesIsCommand", {"ssh", "--", id}, command::ssh, "", "", {id}},
        accepted{"sshShortWordIsCommand", {"ssh", "tw"}, command::ssh, "", "", {"tw"}},
        accepted{"sshUppercaseIdIsCommand", {"ssh", "TW_0123456789ABCDEF"}, command::ssh, "", "", {"TW_0123456789ABCDEF"}},
        accepted{"sshCommandKeepsLaterDashes", {"ssh", "ls", "--", "x"}, command::ssh, "", "", {"ls", "--", "x"}},
        accepted{"sshJsonIsArgument", {"ssh", "--json"}, command::ssh, "", "", {"--json"}},
        accepted{"infoMachine", {"info", id}, command::info, id, "", {}},
        accepted{"info", {"info"}, command::info, "", "", {}},
        accepted{"stopMachine", {"stop", id}, command::stop, id, "", {}},
        accepted{"resumeMachine", {"resume", id}, command::resume, id, "", {}},
        accepted{"new", {"new"}, command::newLease, "", "", {}},
        accepted{"list", {"list"}, command::list, "", "", {}},
        accepted{"jsonList", {"--json", "list"}, command::list, "", "", {}, true},
        accepted{"execDashesAsCommand", {"exec", "--", "--"}, command::exec, "", "", {"--"}},
        accepted{"execCommand", {"exec", "ls"}, command::exec, "", "", {"ls"}},
        accepted{"execMachineCommand", {"exec", id, "--", "echo", "hi"}, command::exec, id, "", {"echo", "hi"}},
        accepted{"jsonExec", {"--json", "exec", "--", "shaders"}, command::exec, "", "", {"shaders"}, true},
        accepted{"execJsonIsArgument", {"exec", "--json"}, command::exec, "", "", {"--json"}},
        accepted{"fileArguments", {"test.py", "a", "b"}, command::script, "", "test.py", {"a", "b"}},
        accepted{"fileJsonIsArgument", {"test.py", "--json"}, command::script, "", "test.py", {"--json"}},
        accepted{"fileInFolder", {"dir/run.sh"}, command::script, "", "dir/run.sh", {}},
        accepted{"bareSuffixIsFile", {".py"}, command::script, "", ".py", {}},
        accepted{"jsonFile", {"--json", "test.py"}, command::script, "", "test.py", {}, true},
        accepted{"forwardScriptIsAScript", {"forward.py", "8888"}, command::script, "", "forward.py", {"8888"}},
        accepted{"scpUpload", {"scp", "notes.txt", ":"}, command::copy, "", "", {"notes.txt", ":"}},
        accepted{"startScript", {"start", "train.py", "--epochs", "3"}, command::start, "", "train.py", {"--epochs", "3"}},
        accepted{"startInFolder", {"start", "dir/run.sh"}, command::start, "", "dir/run.sh", {}},
        accepted{"jsonStart", {"--json", "start", "t.sh", "--json"}, command::start, "", "t.sh", {"--json"}, true},
        accepted{"attach", {"attach"}, command::attach, "", "", {}},
        accepted{"attachMachine", {"attach", id}, command::attach, id, "", {}},
        accepted{"jsonAttach", {"--json", "attach"}, command::attach, "", "", {}, true},
        accepted{"scpDownloadNamesMachine", {"scp", id + ":logs/run.log", "saved.log"}, command::copy, id, "",
                 {id + ":logs/run.log", "saved.log"}}),
    caseName<accepted>);

// One refused command line. The message is compared in full, so rewording one in the parser means
// changing its constant or row here.
struct refused {
  const char* name;
  words input;
  std::string message;
  // True in the rows that start with "--json", whatever is wrong after it.
  bool json = false;
};

void PrintTo(const refused& c, std::ostream* out) { *out << c.name; }

class parseRefuses : public testing::TestWithParam<refused> {};

TEST_P(parseRefuses, withTheUsageMessage) {
  const refused& c = GetParam();
  auto [inv, err] = parse(c.input);
  // Has to end the test on failure, since the next line reads through the optional error.
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message, c.message);
  // The JSON switch is known even when parsing fails, so the error is reported in its form.
  EXPECT_EQ(inv.json, c.json);
}

// Some rows fix which complaint wins when two apply. "--json ssh tw_zz" reports the bad ID, not
// the JSON switch, and "--json start" reports the missing script. For forward, an ID is looked for
// in the first place only, so one after a port is reported as an invalid port. Ports stop at 65535
// ("65536" is refused), and the number of twenty digits must be refused, not wrapped into range.
// Duplicates are judged by the local port: "8888" and "8888:9999" clash although their remote
// ports differ.
INSTANTIATE_TEST_SUITE_P(
    grammar, parseRefuses,
    testing::Values(
        refused{"idWithoutDigits", {"ssh", "tw_"}, invalidId},
        refused{"tunnelUppercaseId", {"tunnel", "tw_0123456789ABCDEF"}, invalidId},
        refused{"sshConfigShortId", {"ssh-config", "tw_"}, invalidId},
        refused{"tunnelHost", {"tunnel", "host"}, unexpected},
        refused{"tunnelDashes", {"tunnel", id, "--"}, unexpected},
        refused{"sshConfigTwoIds", {"ssh-config", id, id}, unexpected},
        refused{"jsonTunnel", {"--json", "tunnel"}, "tunnel carries SSH bytes. Omit --json", true},
        refused{"jsonSshConfig", {"--json", "ssh-config"}, "ssh-config prints an OpenSSH configuration. Omit --json", true},
        refused{"jsonSshConfigInstall", {"--json", "ssh-config", "--install"},
                "ssh-config prints an OpenSSH configuration. Omit --json", true},
        refused{"jsonSshConfigUninstall", {"--json", "ssh-config", "--uninstall", id},
                "ssh-config prints an OpenSSH configuration. Omit --json", true},
        // --install and --uninstall come first after ssh-config, once, exactly as written.
        refused{"sshConfigMachineBeforeInstall", {"ssh-config", id, "--install"}, unexpected},
        refused{"sshConfigInstallAndUninstall", {"ssh-config", "--install", "--uninstall"}, unexpected},
        refused{"sshConfigInstallTwoIds", {"ssh-config", "--install", id, id}, unexpected},
        refused{"sshConfigInstallShortId", {"ssh-config", "--uninstall", "tw_"}, invalidId},
        refused{"sshConfigInstallCapitalised", {"ssh-config", "--Install"}, unexpected},
        refused{"sshConfigInstallWithValue", {"ssh-config", "--install=" + id}, unexpected},
        refused{"tunnelInstall", {"tunnel", "--install"}, unexpected},
        refused{"installAlone", {"--install"}, tryHelp},
        // Only the exact words: the other words keep their outcome.
        refused{"tunnelCapitalised", {"Tunnel"}, tryHelp},
        refused{"tunnelAsOption", {"--tunnel"}, tryHelp},
        // The copy rules refuse bad path words as the command line is read.
        refused{"scpLineBreakInLocal", {"scp", "dir/a\nb", ":out/"}, copyUsage},
        refused{"scpEmptyLocal", {"scp", "", ":x"}, copyUsage},
        refused{"scpRemoteFolderDownload", {"scp", ":logs/", "x"}, copyUsage},
        refused{"scpRemoteTooLong", {"scp", "notes.txt", ":" + std::string(1025, 'r')}, copyUsage},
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
        refused{"startAlone", {"start"}, startUsage},
        refused{"startNotAScript", {"start", "train.txt"}, startUsage},
        refused{"startOptionLikeScript", {"start", "-x.py"}, startUsage},
        refused{"startMachine", {"start", id, "t.py"}, startUsage},
        refused{"jsonStartAlone", {"--json", "start"}, startUsage, true},
        refused{"attachExtraArgument", {"attach", id, "x"}, unexpected},
        refused{"attachBadId", {"attach", "tw_1"}, invalidId},
        refused{"attachCommand", {"attach", "--", "ls"}, unexpected},
        refused{"uppercaseStart", {"START", "t.py"}, tryHelp},
        refused{"scpAlone", {"scp"}, copyUsage},
        refused{"scpNoRemoteSide", {"scp", "a.txt", "b.txt"}, copyUsage},
        refused{"scpThreePaths", {"scp", "a", ":b", "c"}, copyUsage},
        refused{"forwardNoPort", {"forward"}, forwardUsage},
        refused{"forwardMachineNoPort", {"forward", id}, forwardUsage},
        refused{"forwardBadMachine", {"forward", "tw_12", "8888"}, invalidId},
        refused{"forwardMachineAfterPort", {"forward", "8888", id}, invalidPort(id)},
        refused{"forwardPortZero", {"forward", "0"}, invalidPort("0")},
        refused{"forwardPortTooLarge", {"forward", "65536"}, invalidPort("65536")},
        refused{"forwardRemoteZero", {"forward", "8888:0"}, invalidPort("8888:0")},
        refused{"forwardRemoteMissing", {"forward", "8888:"}, invalidPort("8888:")},
        refused{"forwardLocalMissing", {"forward", ":8888"}, invalidPort(":8888")},
        refused{"forwardThreeParts", {"forward", "1:2:3"}, invalidPort("1:2:3")},
        refused{"forwardSigned", {"forward", "+80"}, invalidPort("+80")},
        refused{"forwardNegative", {"forward", "-1"}, invalidPort("-1")},
        refused{"forwardName", {"forward", "http"}, invalidPort("http")},
        refused{"forwardHugeNumber", {"forward", "99999999999999999999"}, invalidPort("99999999999999999999")},
        refused{"forwardHostPort", {"forward", "localhost:80"}, invalidPort("localhost:80")},
        refused{"forwardLineBreakShownSafely", {"forward", "80\n"}, invalidPort("80\\u000a")},
        refused{"forwardLocalPortTwice", {"forward", "8888", "8888:9999"}, "local port 8888 is named twice"},
        refused{"jsonForward", {"--json", "forward", "8888"}, "forward carries connections on local ports. Omit --json", true},
        refused{"forwardCapitalised", {"Forward", "8888"}, tryHelp}),
    caseName<refused>);

}  // namespace
}  // namespace tw::cli
