#include "commands/ssh_config.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tw::commands {

namespace {

TEST(sshConfigBlock, setsEverySettingForTheDefaultHost) {
  sshConfigSettings settings{"", "/opt/tw/tarnwick", "/opt/tw/.tarnwick", "/opt/tw/.tarnwick/known_hosts"};
  EXPECT_EQ(sshConfigBlock(settings).value(),
            "Host tarnwick\n"
            "  User guest\n"
            "  HostKeyAlias tarnwick\n"
            "  UserKnownHostsFile \"/opt/tw/.tarnwick/known_hosts\"\n"
            "  StrictHostKeyChecking yes\n"
            "  ProxyCommand env TARNWICK_HOME='/opt/tw/.tarnwick' '/opt/tw/tarnwick' tunnel\n");
}

TEST(sshConfigBlock, namesTheMachineInTheHostAndTheTunnel) {
  std::string block =
      sshConfigBlock({"tw_0123456789abcdef", "/opt/tarnwick", "/l", "/l/known_hosts"}).value();
  EXPECT_NE(block.find("Host tw_0123456789abcdef\n"), std::string::npos);
  EXPECT_NE(block.find("  HostKeyAlias tw_0123456789abcdef\n"), std::string::npos);
  EXPECT_NE(block.find(" tunnel tw_0123456789abcdef\n"), std::string::npos) << block;
}

// A path as the UserKnownHostsFile argument and as a word of the ProxyCommand:
// double quotes and backslashes escaped for OpenSSH's split of the line, single
// quotes for the shell, a backslash outside single quotes, where OpenSSH's split
// would read it as an escape, and "%" doubled for OpenSSH's tokens.
TEST(sshConfigBlock, quotesEachPathForOpenSshAndForTheShell) {
  struct row {
    std::string path;
    std::string knownHostsArgument;
    std::string commandWord;
  };
  for (const auto& [path, knownHostsArgument, commandWord] : std::vector<row>{
           {"/home/a b/x", "\"/home/a b/x\"", "'/home/a b/x'"},
           {"/it's", "\"/it's\"", "'/it'\\''s'"},
           {"/lo\"gin", "\"/lo\\\"gin\"", "'/lo\"gin'"},
           {"/100%/%d", "\"/100%%/%%d\"", "'/100%%/%%d'"},
           {"/a\\b", "\"/a\\\\b\"", "'/a'\\\\'b'"},
           {"/end\\", "\"/end\\\\\"", "'/end'\\\\''"},
           {"/a\\'b", "\"/a\\\\'b\"", "'/a'\\\\''\\''b'"},
           {"/$HOME/$/{x}/#c/~", "\"/$HOME/$/{x}/#c/~\"", "'/$HOME/$/{x}/#c/~'"},
       }) {
    std::string block = sshConfigBlock({"", path, path, path}).value();
    EXPECT_NE(block.find("  UserKnownHostsFile " + knownHostsArgument + "\n"), std::string::npos) << block;
    EXPECT_NE(block.find("  ProxyCommand env TARNWICK_HOME=" + commandWord + " " + commandWord + " tunnel\n"),
              std::string::npos)
        << block;
  }
}

// Paths that OpenSSH would not read back as written: nothing of the block is given.
TEST(sshConfigBlock, refusesPathsThatOpenSshCannotCarry) {
  const std::string programAdvice =
      "the program's path holds a control character, which an OpenSSH configuration cannot carry. "
      "Move the program to another folder";
  const std::string folderAdvice =
      "the login folder's path holds a control character, which an OpenSSH configuration cannot carry. "
      "Choose another TARNWICK_HOME";
  const std::string expansionAdvice =
      "the login folder's path holds \"${\", which OpenSSH expands in UserKnownHostsFile. "
      "Choose another TARNWICK_HOME";
  struct row {
    sshConfigSettings settings;
    std::string message;
  };
  for (const auto& [settings, message] : std::vector<row>{
           {{"", "/opt/a\nb/tarnwick", "/l", "/l/known_hosts"}, programAdvice},
           {{"", "/opt/\x7f/tarnwick", "/l", "/l/known_hosts"}, programAdvice},
           {{"", "/opt/tarnwick", "/l\nHost *", "/l\nHost */known_hosts"}, folderAdvice},
           {{"", "/opt/tarnwick", "/l\tx", "/l\tx/known_hosts"}, folderAdvice},
           {{"", "/opt/tarnwick", "/l", "/l\r/known_hosts"}, folderAdvice},
           {{"", "/opt/tarnwick", "/d${HOME}x", "/d${HOME}x/known_hosts"}, expansionAdvice},
           {{"", "/opt/tarnwick", "/l${", "/l${/known_hosts"}, expansionAdvice},
       }) {
    auto block = sshConfigBlock(settings);
    ASSERT_FALSE(block) << *block;
    EXPECT_EQ(block.error().message, message);
  }
}

TEST(hostAlias, isTheMachineIdOrTheProgramName) {
  EXPECT_EQ(hostAlias(""), "tarnwick");
  EXPECT_EQ(hostAlias("tw_0123456789abcdef"), "tw_0123456789abcdef");
}

}  // namespace
}  // namespace tw::commands
