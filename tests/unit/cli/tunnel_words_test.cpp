/*
 * Feeds argument lists to parse and checks either the invocation it builds or the message it
 * refuses with. Each table row runs as its own test case, and an empty message in the row selects
 * the accepting branch.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/grammar.h"

namespace tw::cli {
namespace {

using words = std::vector<std::string>;

struct tunnelCase {
  words input;
  cli::command command = cli::command::ssh;  // when accepted
  std::string machine;
  std::string message;  // when refused
  bool json = false;
};

class tunnelWords : public testing::TestWithParam<tunnelCase> {};

TEST_P(tunnelWords, parseAsTheTwoCommandsForOpenSsh) {
  const auto& c = GetParam();
  auto [inv, failure] = parse(c.input);
  // Compared before the branch, so a refused parse must still report the flag: "--json tunnel"
  // fails and yet expects json to be true.
  EXPECT_EQ(inv.json, c.json);
  if (c.message.empty()) {
    ASSERT_FALSE(failure) << failure->message;
    EXPECT_EQ(inv.command, c.command);
    EXPECT_EQ(inv.machine, c.machine);
    EXPECT_TRUE(inv.args.empty());
  } else {
    // The command and machine of a refused row are not compared, which is why those rows can pass
    // {} for the command.
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message, c.message);
  }
}

// Sixteen lowercase hex digits follow the prefix. The rows show the difference in refusals: the
// same digits in capitals, or a bare "tw_", are an invalid machine ID, while "host" is an
// unexpected argument.
const std::string id = "tw_0123456789abcdef";
const std::string unexpected = "unexpected argument. See ./tarnwick --help";

INSTANTIATE_TEST_SUITE_P(all, tunnelWords, testing::Values(
    tunnelCase{{"tunnel"}, command::tunnel, "", ""},
    tunnelCase{{"tunnel", id}, command::tunnel, id, ""},
    tunnelCase{{"ssh-config"}, command::sshConfig, "", ""},
    tunnelCase{{"ssh-config", id}, command::sshConfig, id, ""},
    tunnelCase{{"tunnel", "tw_0123456789ABCDEF"}, {}, "", "invalid machine ID"},
    tunnelCase{{"ssh-config", "tw_"}, {}, "", "invalid machine ID"},
    tunnelCase{{"tunnel", "host"}, {}, "", unexpected},
    tunnelCase{{"tunnel", id, "--"}, {}, "", unexpected},
    tunnelCase{{"ssh-config", id, id}, {}, "", unexpected},
    tunnelCase{{"--json", "tunnel"}, {}, "", "tunnel carries SSH bytes. Omit --json", true},
    tunnelCase{{"--json", "ssh-config"}, {}, "", "ssh-config prints an OpenSSH configuration. Omit --json", true},
    // Only the exact words: the other words keep their outcome.
    tunnelCase{{"Tunnel"}, {}, "", "try ./tarnwick ssh or ./tarnwick --help"},
    tunnelCase{{"--tunnel"}, {}, "", "try ./tarnwick ssh or ./tarnwick --help"},
    tunnelCase{{"tunnel.sh"}, command::script, "", ""}));

}  // namespace
}  // namespace tw::cli
