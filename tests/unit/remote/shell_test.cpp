/*
 * Checks how a command becomes one shell line, how a signal name becomes an exit status, and what
 * ssh reports when it cannot start a session. The quoting and status tests are tables of inputs
 * with their exact results. The ssh tests point a client with a real HTTP transport at the
 * loopback address, pass it on with a token, a lease and a host key, and read the exit code and
 * error text. That text shows how far the call came: the key check, then the dial, then the
 * handshake.
 */
#include "remote/shell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/net/websocket_server.h"
#include "remote/detail/signal_status.h"

namespace tw::remote {

using core::context, core::result, core::status;

namespace {

TEST(shellQuote, wrapsInSingleQuotesAndEscapesThem) {
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(shellQuote("a b"), "'a b'");
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
  // Each inner quote ends the quoted string, adds an escaped quote and opens the string again, so
  // two quotes give two such groups between the outer pair.
  EXPECT_EQ(shellQuote("''"), "''\\'''\\'''");
  EXPECT_EQ(shellQuote("$HOME `x` \"q\" \\"), "'$HOME `x` \"q\" \\'");
}

struct lineCase {
  std::vector<std::string> words;
  std::string line;
};

// A single word is passed as it stands, so the shell still expands the $$ in it. From two words
// on, each is quoted and they are joined by spaces. An empty word among others must stay as '' or
// the later arguments would move up.
TEST(commandLine, oneWordIsTheLineItselfOthersAreQuoted) {
  const std::vector<lineCase> cases = {
      {{"ls -l /tmp"}, "ls -l /tmp"},
      {{"kill -KILL $$"}, "kill -KILL $$"},
      {{"ls", "-l"}, "'ls' '-l'"},
      {{"echo", "it's"}, "'echo' 'it'\\''s'"},
      {{}, ""},
      {{""}, ""},
      {{"", "x"}, "'' 'x'"},
      {{"printf", "%s\\n", "a b"}, "'printf' '%s\\n' 'a b'"},
  };
  for (const auto& c : cases) EXPECT_EQ(commandLine(c.words), c.line) << c.line;
}

// The result is 128 plus the signal's number: KILL is 9 and gives 137, TERM is 15 and gives 143.
// Names match without a SIG prefix and in capitals.
TEST(signalStatus, knownNamesAddTheirNumberOthersGive128) {
  const std::vector<std::pair<std::string, int>> table = {
      {"ABRT", 134}, {"ALRM", 142}, {"FPE", 136},  {"HUP", 129},  {"ILL", 132},  {"INT", 130},
      {"KILL", 137}, {"PIPE", 141}, {"QUIT", 131}, {"SEGV", 139}, {"TERM", 143}, {"USR1", 128},
      {"SIGKILL", 128}, {"kill", 128}, {"", 128},
  };
  for (const auto& [name, status] : table) EXPECT_EQ(detail::signalStatus(name), status) << name;
}

class nothingSink : public platform::byteSink {
 public:
  result<std::size_t> write(std::string_view block) override { return block.size(); }
};

// The host key is checked before anything is sent: the origin here has
// nothing listening, so any attempt to connect would give a dial error.
TEST(ssh, badHostKeyOpensNoTunnel) {
  service::client c;
  c.base = "http://127.0.0.1:1";
  c.http = platform::newHttpTransport();
  nothingSink out;
  // The third entry is the key the next test accepts, with one more newline at its end.
  const std::vector<std::string> keys = {
      "",
      "# comment only\n",
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpa x\n\n",
      "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAAQE= x",
  };
  for (const auto& key : keys) {
    auto ended = ssh(leasedMachine{{c, "token"}, "lease", key}, context::background(), "true",
                     {platform::byteSource{}, out, out});
    EXPECT_EQ(ended.code, 1);
    ASSERT_TRUE(ended.err.has_value());
    EXPECT_EQ(ended.err->message, "invalid workspace host key");
  }
}

TEST(ssh, goodHostKeyTriesTheTunnel) {
  service::client c;
  c.base = "http://127.0.0.1:1";
  c.http = platform::newHttpTransport();
  nothingSink out;
  leasedMachine machine{{c, "token"}, "lease",
                        "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpa x\n"};
  auto ended = ssh(machine, context::background(), "true", {platform::byteSource{}, out, out});
  EXPECT_EQ(ended.code, 1);
  ASSERT_TRUE(ended.err.has_value());
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the system's own wording open.
  EXPECT_EQ(ended.err->message.rfind("failed to WebSocket dial: ", 0), 0u) << ended.err->message;
}

// After a failure the close frame is a courtesy: a service that does not
// answer it holds the program up for about a second, not the full 10 s.
TEST(ssh, aFailedHandshakeClosesTheTunnelBrieflyWhenTheServiceDoesNotAnswer) {
  using namespace platform::fake;
  // After a proper version line, the 0xff bytes stand where the first packet's length belongs and
  // read as 4294967295, so the handshake fails.
  fakeServer server({{step::binary, "SSH-2.0-fake\r\n" + std::string(64, '\xff')}, {step::stall, ""}});
  service::client c;
  std::string url = server.url();  // ws://127.0.0.1:port/v1/ssh
  c.base = "http" + url.substr(2, url.size() - 2 - std::string("/v1/ssh").size());
  c.http = platform::newHttpTransport();
  nothingSink out;
  leasedMachine machine{{c, "token"}, "lease",
                        "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpa x\n"};
  auto begun = std::chrono::steady_clock::now();
  auto ended = ssh(machine, context::background(), "true", {platform::byteSource{}, out, out});
  auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_EQ(ended.code, 1);
  ASSERT_TRUE(ended.err.has_value());
  EXPECT_EQ(ended.err->message.rfind("ssh: handshake failed: ", 0), 0u) << ended.err->message;
  // Leaves a slow machine some room above the one second, yet stays far below ten.
  EXPECT_LT(took, std::chrono::milliseconds(2500));
}

}  // namespace
}  // namespace tw::remote
