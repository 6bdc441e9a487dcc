/*
 * Checks the login by approval from the code and the link up to the token. approveLogin hands an
 * address to the prompt, then posts its proof to the claim endpoint at a steady pace until an
 * answer other than "approval pending" or the context ends it. The pairing fixture runs this
 * against a fake service that records each request, so the tests can compare what was shown with
 * what was sent. The waits are real time, so each claim costs its test more than a second.
 */
#include "login/approval.h"

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "login/detail/approval_link.h"
#include "support/clients.h"
#include "support/scratch_folder.h"
#include "support/fake_service.h"
#include "support/console.h"

namespace tw::login {

using core::context, core::result, core::status;

namespace {

using namespace std::chrono_literals;
using testing::fakeService;
using testing::testClient;

const std::string timedOut = "approval timed out. Run the same command to try again";

// Codes computed with Python's hashlib: sha256(proof.encode()).hexdigest()[:16].
TEST(approvalCode, isTheHexOfTheFirstDigestBytesOverTheProofText) {
  // The 64 hex digits are hashed as text, not as the 32 bytes they spell. The code's 16 digits are
  // the first 8 bytes of the digest.
  struct row {
    std::string proof;
    std::string code;
  };
  for (const auto& [proof, code] : std::vector<row>{
           {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "6c86c6aac5fb24bc"},
           {std::string(64, '0'), "60e05bd1b195af2f"},
       })
    EXPECT_EQ(approvalCode(proof), code) << proof;
}

TEST(approvalLink, addsTerminalOnlyWhenInteractive) {
  EXPECT_EQ(detail::approvalLink("http://x/#approve/0123456789abcdef", true), "http://x/#approve/0123456789abcdef/terminal");
  EXPECT_EQ(detail::approvalLink("http://x/#approve/0123456789abcdef", false), "http://x/#approve/0123456789abcdef");
}

TEST(approvalPrompt, writesBothLinesToStandardError) {
  struct row {
    bool interactive;
    std::string testPort;
    std::string shown;
  };
  // A test port keeps the interactive case from starting a browser here.
  for (const auto& [interactive, testPort, shown] : std::vector<row>{
           {false, "", "http://service.test/#approve/abc"},
           {true, "8080", "http://service.test/#approve/abc/terminal"},
       }) {
    // The prompt only writes to the console here, so the client gets no service.
    auto c = testClient(nullptr, testPort);
    testing::testConsole console;
    auto io = console.io();
    newApprovalPrompt(c, interactive, io)("http://service.test/#approve/abc");
    EXPECT_EQ(console.err.text, "Approve in your browser. This command will continue here.\n" + shown + "\n");
  }
}

// GoogleTest builds a new fixture for each test, so the recorded requests and addresses start
// empty. Within one test they add up over several runs.
class pairing : public ::testing::Test {
 protected:
  // Runs pair, recording the addresses that the prompt was given.
  result<std::string> run(const context& ctx) {
    return approveLogin(c, ctx, [this](const std::string& address) {
      addresses.push_back(address);
      // Taken inside the prompt, as the start from which the pace before the first claim is
      // measured.
      promptedAt = std::chrono::steady_clock::now();
    });
  }

  // Declared before c, whose initialiser uses it: members are initialised in the order of their
  // declaration.
  std::shared_ptr<fakeService> service = std::make_shared<fakeService>();
  service::client c = testClient(service);
  std::vector<std::string> addresses;
  std::chrono::steady_clock::time_point promptedAt;
};

TEST_F(pairing, claimsEveryPaceUntilApproved) {
  // The answers are used in this order: the first claim is told to wait, the second gets the
  // token, which makes two requests in all.
  service->answer("claim", R"({"error":"approval pending"})", 403);
  service->answer("claim", R"({"token":"abc.agent.def"})");
  auto token = run(context::background());
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(*token, "abc.agent.def");

  ASSERT_EQ(addresses.size(), 1u);
  std::smatch code;
  ASSERT_TRUE(std::regex_match(addresses[0], code, std::regex("http://service\\.test/#approve/([0-9a-f]{16})")))
      << addresses[0];

  ASSERT_EQ(service->requests.size(), 2u);
  std::string firstBody;
  for (const auto& s : service->requests) {
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.url, "http://service.test/v1/claim");
    // The claim goes out without credentials, the proof in its body being all that it carries.
    EXPECT_FALSE(s.hasHeader("Authorization"));
    ASSERT_TRUE(s.body);
    if (firstBody.empty()) firstBody = *s.body;
    EXPECT_EQ(*s.body, firstBody) << "every claim carries the same proof";
  }
  std::smatch proof;
  ASSERT_TRUE(std::regex_match(firstBody, proof, std::regex(R"re(\{"proof":"([0-9a-f]{64})"\})re"))) << firstBody;
  // Ties the two sides together: the code in the address shown to the user must be the one derived
  // from the proof that was sent.
  EXPECT_EQ(approvalCode(proof[1]), code[1].str());

  // Never at once: a full pace before the first claim and between claims.
  EXPECT_GE(service->requests[0].at - promptedAt, 1400ms);
  // Only lower bounds are checked, so a slow machine cannot fail the test.
  EXPECT_GE(service->requests[1].at - service->requests[0].at, 1400ms);
}

// Only the pending answer keeps the loop going. A refusal passes on the service's message and
// status, while a 200 without a usable token gives a general message and no refusalStatus.
// "abc.def" is such a case: it lacks the middle part that "abc.agent.def" has.
TEST_F(pairing, answerOtherThanPendingEndsAtOnce) {
  struct row {
    int status;
    std::string body;
    std::string message;
  };
  for (const auto& [status, body, message] : std::vector<row>{
           {404, R"({"error":"unknown approval"})", "unknown approval"},
           {200, R"({"token":5})", "agent approval failed"},
           {200, R"({"token":"abc.def"})", "agent approval failed"},
       }) {
    SCOPED_TRACE(body);
    service->forgetAnswers();
    service->answer("claim", body, status);
    auto token = run(context::background());
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().message, message);
    EXPECT_EQ(token.error().refusalStatus, status == 200 ? std::nullopt : std::optional<int>(status));
  }
  // The requests of all three rows are counted together, so 3 means one claim for each and no
  // second try.
  EXPECT_EQ(service->requests.size(), 3u);
}

TEST_F(pairing, transportFailureIsReturnedUnchanged) {
  service->failWith("claim", "Post \"http://service.test/v1/claim\": connection refused");
  auto token = run(context::background());
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message, "Post \"http://service.test/v1/claim\": connection refused");
}

// 50 ms end within the first pace, so the address has been shown but no claim was sent. cancelled
// stays false, which keeps a timeout apart from an interrupt by the user.
TEST_F(pairing, deadlineEndsTheWaitWithTheTimeoutMessage) {
  auto token = run(context::background().withTimeout(50ms));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message, timedOut);
  EXPECT_FALSE(token.error().cancelled);
  EXPECT_EQ(addresses.size(), 1u);
  EXPECT_TRUE(service->requests.empty());
}

TEST_F(pairing, eachRunShowsANewCode) {
  // A context that has already ended still lets the prompt run once, so two addresses can be
  // compared without waiting for a pace.
  auto ended = context::background().withTimeout(0ms);
  (void)run(ended);
  (void)run(ended);
  ASSERT_EQ(addresses.size(), 2u);
  // The address differs only by its code, so equal addresses would mean that a proof was used
  // twice.
  EXPECT_NE(addresses[0], addresses[1]);
}

}  // namespace
}  // namespace tw::login
