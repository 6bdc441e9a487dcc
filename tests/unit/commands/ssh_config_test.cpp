#include "commands/ssh_config.h"

#include <gtest/gtest.h>

namespace tw::commands {

namespace {

TEST(sshConfigBlock, setsEverySettingForTheDefaultHost) {
  sshConfigSettings settings{"", "/opt/tw/tarnwick", std::nullopt, "/opt/tw/.tarnwick/known_hosts"};
  EXPECT_EQ(sshConfigBlock(settings),
            "Host tarnwick\n"
            "  User guest\n"
            "  HostKeyAlias tarnwick\n"
            "  UserKnownHostsFile \"/opt/tw/.tarnwick/known_hosts\"\n"
            "  StrictHostKeyChecking yes\n"
            "  ProxyCommand '/opt/tw/tarnwick' tunnel\n");
}

TEST(sshConfigBlock, quotesPathsForTheShellAndForOpenSshTokens) {
  sshConfigSettings settings{"tw_0123456789abcdef", "/home/a b/it's 100%/tarnwick", "/home/a b/lo\"gin",
                             "/home/a b/lo\"gin\\x/known_hosts%"};
  std::string block = sshConfigBlock(settings);
  EXPECT_NE(block.find("Host tw_0123456789abcdef\n"), std::string::npos);
  EXPECT_NE(block.find("  HostKeyAlias tw_0123456789abcdef\n"), std::string::npos);
  EXPECT_NE(block.find("  UserKnownHostsFile \"/home/a b/lo\\\"gin\\\\x/known_hosts%%\"\n"), std::string::npos);
  EXPECT_NE(block.find("  ProxyCommand env TARNWICK_HOME='/home/a b/lo\"gin' '/home/a b/it'\\''s 100%%/tarnwick' "
                       "tunnel tw_0123456789abcdef\n"),
            std::string::npos)
      << block;
}

TEST(hostAlias, isTheMachineIdOrTheProgramName) {
  EXPECT_EQ(hostAlias(""), "tarnwick");
  EXPECT_EQ(hostAlias("tw_0123456789abcdef"), "tw_0123456789abcdef");
}

}  // namespace
}  // namespace tw::commands
