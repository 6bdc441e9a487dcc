#include "login/session.h"

#include "login/store.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "login/detail/folder_turn.h"
#include "platform/os/signals.h"
#include "support/clients.h"
#include "support/scratch_folder.h"
#include "support/fake_service.h"
#include "support/console.h"

namespace tw::login {

using core::context, core::result, core::status;

namespace {

namespace fs = std::filesystem;
using testing::scratchFolder;
using testing::fakeService;
using testing::testClient;

// The one message for a service on which no approval may start, whether it reports itself offline
// or its status lacks the expected fields.
const std::string offline = "the Jetson is offline. No file was sent";
// With no test port set, this status lets an approval begin: both fields must be there as booleans
// with these values.
const std::string online = R"({"online":true,"reference":false})";
const std::string account = R"({"protocol":3,"gpu":true})";
const std::string approveLine = "Approve in your browser. This command will continue here.\n";
const std::string saveFailedLine = "This folder cannot save the login. Approval applies to this command only.\n";

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class sessions : public ::testing::Test {
 protected:
  // Fixes the mask whatever shell started the tests. With 022 a new file stays readable by others,
  // so a private mode has to be set explicitly.
  void SetUp() override { ::umask(022); }

  // The folder may exist already, so the result of mkdir is not looked at. The chmod is needed
  // because the stream creates the file as 0644 under the mask above, and a session refuses to
  // read a token file with that mode.
  void storeToken(const std::string& text) {
    ::mkdir(folder.c_str(), 0700);
    { std::ofstream(key, std::ios::binary) << text; }
    ::chmod(key.c_str(), 0600);
  }

  // Runs session with standard error kept in `errors`.
  result<sessionState> run(bool json = true, const context& ctx = context::background()) {
    // Cleared first, so that `errors` holds the text of this run alone when a test runs several
    // sessions.
    console.err.text.clear();
    auto state = session(c, loginFolder{folder}, ctx, json, console.io());
    errors = console.err.text;
    return state;
  }

  // The service's answers to a new login that is approved with `token`: it
  // is online, the claim gives the token, and the account state confirms it.
  void approvesWith(const std::string& token) {
    service->answer("status", online);
    service->answer("claim", R"({"token":")" + token + R"("})");
    service->answer("me", account);
  }
  std::vector<std::string> paths() const { return service->paths(c.base); }
  // Counts over all requests in the order sent, whatever their path: after me, status and claim,
  // the confirming "me" is number 3.
  std::string bearer(std::size_t i) const { return service->requests.at(i).header("Authorization"); }

  testing::testConsole console;
  // The order of the fields from here on matters, as members are initialised in the order they are
  // declared: `folder` needs `scratch`, `key` needs `folder`, and the client needs `service`.
  scratchFolder scratch;
  std::string folder = scratch / "login";
  // Worked out once from the first folder: a test that changes `folder` later does not move `key`
  // with it.
  std::string key = folder + "/agent.key";
  std::shared_ptr<fakeService> service = std::make_shared<fakeService>();
  service::client c = testClient(service);
  std::string errors;
};

TEST_F(sessions, environmentTokenIsUsedAloneAndTrimmed) {
  console.environment["TARNWICK_TOKEN"] = " \tenv.agent.token\n";
  // Neither a folder that is not private nor a stored token matters.
  storeToken("stored.agent.token\n");
  ::chmod(folder.c_str(), 0755);
  service->answer("me", account);
  auto state = run();
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(state->session.token, "env.agent.token");
  EXPECT_EQ(state->account.number("protocol"), 3.0);
  // A single request shows that the stored token was not tried and that no status or approval
  // followed.
  EXPECT_EQ(paths(), std::vector<std::string>{"GET /v1/me"});
  EXPECT_EQ(bearer(0), "Bearer env.agent.token");
}

// A refused token from the environment ends the session with the service's own words. Unlike a
// refused stored token, it leads to no new approval, and the stored login is neither tried nor
// removed.
TEST_F(sessions, refusedEnvironmentTokenEndsWithoutApproval) {
  console.environment["TARNWICK_TOKEN"] = "env.agent.token";
  storeToken("stored.agent.token\n");
  service->answer("me", R"({"error":"token revoked"})", 401);
  auto state = run();
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().message, "token revoked");
  EXPECT_EQ(paths(), std::vector<std::string>{"GET /v1/me"});
  EXPECT_EQ(contents(key), "stored.agent.token\n");
}

TEST_F(sessions, blankEnvironmentTokenCountsAsUnset) {
  // Trimming leaves nothing of this value, so the session goes on to the stored token as if the
  // variable were not set.
  console.environment["TARNWICK_TOKEN"] = " \n ";
  storeToken("stored.agent.token\n");
  service->answer("me", account);
  auto state = run();
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(state->session.token, "stored.agent.token");
  EXPECT_EQ(bearer(0), "Bearer stored.agent.token");
}

// Only a 401 says that the token itself is refused. A suspended account, a server error or a
// failed connection ends the session but leaves the file, so that the login works again once the
// trouble has passed.
TEST_F(sessions, storedTokenFailingOtherwiseIsKept) {
  struct row {
    int status;  // 0: no response at all
    std::string body;
    std::string message;
  };
  // The message comes from the "error" field if the body has one, from the HTTP status if the body
  // is not JSON, and from the transport if there was no response.
  for (const auto& [status, body, message] : std::vector<row>{
           {403, R"({"error":"account suspended"})", "account suspended"},
           {500, "<html>", "request refused (HTTP 500)"},
           {0, "Get \"http://service.test/v1/me\": connection refused",
            "Get \"http://service.test/v1/me\": connection refused"},
       }) {
    SCOPED_TRACE(message);
    storeToken("stored.agent.token\n");
    // Otherwise the answer of the row before would still be there for the next request.
    service->forgetAnswers();
    if (status == 0)
      service->failWith("me", body);
    else
      service->answer("me", body, status);
    auto state = run();
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().message, message);
    EXPECT_EQ(contents(key), "stored.agent.token\n");
  }
  // The requests are not cleared between rows, so three in all means one per row: no row went on
  // to ask for the status.
  EXPECT_EQ(service->requests.size(), 3u);
}

TEST_F(sessions, refusedStoredTokenIsRemovedBeforeStatus) {
  storeToken("stale.agent.token\n");
  service->answer("me", R"({"error":"unknown token"})", 401);
  service->answer("status", R"({"online":false,"reference":false})");
  auto state = run();
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().message, offline);
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /v1/me", "GET /v1/status"}));
  // The refused token is not sent again: the status is asked for without any login.
  EXPECT_FALSE(service->requests[1].hasHeader("Authorization"));
  // The file is gone although the session ended offline, so the next command will not try the
  // stale token again.
  EXPECT_FALSE(fs::exists(key));
}

// A token file that others can read is an error, not a missing login. The session stops before
// anything is sent, and does not replace the file through a new approval.
TEST_F(sessions, storedTokenThatCannotBeReadEndsAtOnce) {
  storeToken("stored.agent.token\n");
  ::chmod(key.c_str(), 0644);
  auto state = run();
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().message, "login file must be a private regular file");
  EXPECT_TRUE(service->requests.empty());
}

// A file with nothing but blanks counts as no login, so "me" is not asked. The file is left as it
// was, since no service refused it.
TEST_F(sessions, blankStoredTokenGoesStraightToStatus) {
  storeToken(" \n");
  service->answer("status", R"({"online":false})");
  auto state = run();
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().message, offline);
  EXPECT_EQ(paths(), std::vector<std::string>{"GET /v1/status"});
  EXPECT_EQ(contents(key), " \n");
}

TEST_F(sessions, approvalStartsOnlyOnTheExpectedService) {
  struct row {
    std::string testPort;
    std::string status;
  };
  // With no test port, "online" and "reference" must be the booleans true and false: a missing
  // field or the string "true" is refused. With a test port, a reference that is false or missing
  // is refused, even though false is what the other case asks for.
  for (const auto& [testPort, status] : std::vector<row>{
           {"", R"({"online":true})"},
           {"", R"({"online":"true","reference":false})"},
           {"", R"({"online":false,"reference":false})"},
           {"", R"({"online":true,"reference":true})"},
           {"", R"({"online":true,"reference":"false"})"},
           {"18530", R"({"online":true,"reference":false})"},
           {"18530", R"({"online":true})"},
       }) {
    SCOPED_TRACE(testPort + " " + status);
    service->requests.clear();
    service->forgetAnswers();
    // The port belongs to the client, which the fixture keeps across rows, so each row sets it,
    // the empty one included.
    c.testPort = testPort;
    service->answer("status", status);
    auto state = run();
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().message, offline);
    EXPECT_EQ(paths(), std::vector<std::string>{"GET /v1/status"});
    // Nothing may be shown, as a prompt here would send the user to a service that cannot approve.
    EXPECT_EQ(errors, "");
  }
}

// A status request that fails passes on the service's own message instead of the offline one.
TEST_F(sessions, failingStatusEndsTheSession) {
  service->answer("status", R"({"error":"maintenance"})", 502);
  auto state = run();
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().message, "maintenance");
}

TEST_F(sessions, newApprovalIsConfirmedAndStored) {
  storeToken("stale.agent.token\n");
  // Answers for one path are given in the order they were set: the first "me" gets this 401 for
  // the stale token, the second gets the account for the new one.
  service->answer("me", "{}", 401);
  approvesWith("new.agent.token");
  auto state = run(true);
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(state->session.token, "new.agent.token");
  EXPECT_EQ(state->account.boolean("gpu"), true);
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /v1/me", "GET /v1/status", "POST /v1/claim", "GET /v1/me"}));
  // The new token is confirmed by a request of its own before it counts as a login.
  EXPECT_EQ(bearer(3), "Bearer new.agent.token");
  EXPECT_EQ(contents(key), "new.agent.token\n");
  // Keeps git from picking up the token when the login folder lies inside a repository.
  EXPECT_EQ(contents(folder + "/.gitignore"), "*\n");
  // With --json the prompt still shows, the approval notice does not.
  EXPECT_EQ(errors.rfind(approveLine + "http://service.test/#approve/", 0), 0u) << errors;
  EXPECT_EQ(errors.find("Approved."), std::string::npos) << errors;
  EXPECT_EQ(errors.find("new.agent.token"), std::string::npos);
}

// The approval is interactive when a person may type on the console's input,
// whatever the process's own standard input is.
TEST_F(sessions, approvalInTextModeIsInteractiveExactlyWhenTheInputIsATerminal) {
  // A pseudo-terminal stands in for the user's. O_NOCTTY keeps it from becoming the controlling
  // terminal of the test process.
  int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  // The session reads from this end, which counts as a terminal. The other end must stay open
  // meanwhile, so both are closed after the loop.
  int typedOn = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY);
  ASSERT_GE(typedOn, 0);
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  // No browser is started for a login over SSH.
  console.environment["SSH_CONNECTION"] = "192.0.2.1 50000 192.0.2.2 22";
  for (auto [fd, interactive] : {std::pair{typedOn, true}, std::pair{pipeEnds[0], false}}) {
    SCOPED_TRACE(interactive ? "terminal" : "pipe");
    console.input.fd = fd;
    // The first round saves its login. The file has to go before the second round, or that one
    // would use the stored token and never prompt.
    approvesWith("new.agent.token");
    ::unlink(key.c_str());
    auto state = run(false);
    ASSERT_TRUE(state) << state.error().message;
    // Both rounds run in text mode, so the kind of input alone decides whether the link ends in
    // "/terminal" and whether the closing notice appears.
    EXPECT_EQ(errors.find("/terminal\n") != std::string::npos, interactive) << errors;
    EXPECT_EQ(errors.find("Approved. Continuing in this terminal.\n") != std::string::npos, interactive) << errors;
  }
  for (int fd : {typedOn, terminal, pipeEnds[0], pipeEnds[1]}) ::close(fd);
}

// The claim succeeds but the check of the new token fails, so the session fails too. Not even the
// folder remains, as the folder's turn removes one that it made and that is still empty.
TEST_F(sessions, newTokenThatIsNotConfirmedIsNotStored) {
  service->answer("status", online);
  service->answer("claim", R"({"token":"new.agent.token"})");
  service->answer("me", R"({"error":"database down"})", 500);
  auto state = run();
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().message, "database down");
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(sessions, loginThatCannotBeSavedStillServesThisCommand) {
  // The folder reads as missing, but cannot be made under a dangling link.
  ASSERT_EQ(::symlink((scratch / "nowhere").c_str(), (scratch / "dangling").c_str()), 0);
  // A missing folder is no error when looking for a stored token, so the session gets as far as
  // the approval, and the trouble shows only when it has to make the folder.
  folder = scratch / "dangling/login";
  approvesWith("new.agent.token");
  auto state = run(false);
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(state->session.token, "new.agent.token");
  EXPECT_NE(errors.find(saveFailedLine), std::string::npos) << errors;
  // The warning about the failed save must not give the token away.
  EXPECT_EQ(errors.find("new.agent.token"), std::string::npos);
}

// A token the login file could not hold is never saved, so no later command
// is locked out by a file that does not read back.
TEST_F(sessions, tokenTooLongForTheLoginFileServesThisCommandOnly) {
  // 300 letters and the 12 of ".agent.token" make 312 characters, more than the login file takes.
  std::string token = std::string(300, 't') + ".agent.token";
  approvesWith(token);
  auto state = run(false);
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(state->session.token, token);
  EXPECT_NE(errors.find(saveFailedLine), std::string::npos) << errors;
  EXPECT_FALSE(fs::exists(key));
  // A missing file reads as an empty token and not as an error, so the next command can ask for
  // approval again.
  auto next = readLoginFile(loginFolder{folder}, "agent.key");
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(*next, "");
}

TEST_F(sessions, findsAnExistingTokenWithoutAskingOrSending) {
  struct row {
    // None leaves the variable unset, while a blank text sets it to blanks; the two must come out
    // the same. For `stored`, none means no folder and no file.
    std::optional<std::string> environment;
    std::optional<std::string> stored;
    std::optional<std::string> token;  // none: no login at all
    // Compared only when a token is found, so its value in the last two rows has no effect.
    tokenOrigin origin;
  };
  const row rows[] = {
      {" env.agent.token\n", "stored.agent.token\n", "env.agent.token", tokenOrigin::environment},
      {" \t", "stored.agent.token\n", "stored.agent.token", tokenOrigin::stored},
      {std::nullopt, "stored.agent.token\n", "stored.agent.token", tokenOrigin::stored},
      {std::nullopt, " \n", std::nullopt, tokenOrigin::stored},
      {std::nullopt, std::nullopt, std::nullopt, tokenOrigin::stored},
  };
  for (const auto& r : rows) {
    console.environment.erase("TARNWICK_TOKEN");
    if (r.environment) console.environment["TARNWICK_TOKEN"] = *r.environment;
    // Removes the folder too, so that the check at the end of the round can tell whether findToken
    // made one.
    fs::remove_all(folder);
    if (r.stored) storeToken(*r.stored);
    auto found = findToken(loginFolder{folder}, console.io());
    ASSERT_TRUE(found) << found.error().message;
    ASSERT_EQ(found->has_value(), r.token.has_value());
    if (r.token) {
      EXPECT_EQ((*found)->token, *r.token);
      EXPECT_EQ((*found)->origin, r.origin);
    }
    // No folder made where none was, and nothing sent.
    EXPECT_EQ(fs::exists(folder), r.stored.has_value());
  }
  EXPECT_TRUE(service->requests.empty());
  EXPECT_EQ(console.err.text, "");
}

// Invocations started together in a new folder: one asks for the approval
// while the others wait for its turn, and they then use the login that it
// saved instead of asking again.
TEST_F(sessions, aLoginSavedWhileWaitingForTheFolderIsUsed) {
  // The test takes the turn itself and so plays the invocation that is asking for approval.
  auto approving = detail::folderTurn::take(loginFolder{folder}, context::background());
  ASSERT_TRUE(approving && approving->held());
  service->answer("status", online);
  service->answer("me", account);
  std::optional<result<sessionState>> waiting;
  // The session runs on a thread of its own because it blocks until the turn ends. It writes
  // `waiting` and `errors`, so the test reads them only after the join.
  std::thread other([&] { waiting.emplace(run()); });
  // Gives the session time to ask for the status and reach the wait. The check that follows shows
  // that it claimed nothing meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(paths(), std::vector<std::string>{"GET /v1/status"});
  // The save must come before the turn ends, or the session could take the folder, find no login
  // and ask for an approval itself.
  ASSERT_TRUE(saveLoginFile(loginFolder{folder}, "agent.key", "saved.agent.token"));
  approving->end();
  other.join();
  ASSERT_TRUE(*waiting) << (*waiting).error().message;
  EXPECT_EQ((*waiting)->session.token, "saved.agent.token");
  // Once it has the turn, the session looks for a stored login again and confirms it with "me"; no
  // claim is sent.
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /v1/status", "GET /v1/me"}));
  EXPECT_EQ(bearer(1), "Bearer saved.agent.token");
  EXPECT_EQ(errors.find(approveLine), std::string::npos) << errors;
}

// The service stand-in, and a call after each answer: here, the interrupt
// that comes once the status is in.
class interruptedAfterAnswers : public testing::fakeService {
 public:
  core::result<platform::httpResponse> exchange(const context& ctx, const platform::httpRequest& request,
                                                std::size_t limit) override {
    auto answer = fakeService::exchange(ctx, request, limit);
    // Cancels after the answer is made but before it is returned, so the session still gets its
    // status and meets the interrupt when it goes on to wait for the folder.
    if (interrupting) interrupting->cancel(platform::interruptCause());
    return answer;
  }
  std::optional<context> interrupting;
};

// Waiting for another invocation's approval is part of this one's: an
// interrupt ends it with the interrupt, a deadline with the approval's words.
TEST_F(sessions, waitingForTheFolderEndsWithTheContext) {
  auto approving = detail::folderTurn::take(loginFolder{folder}, context::background());
  ASSERT_TRUE(approving && approving->held());
  auto interrupted = std::make_shared<interruptedAfterAnswers>();
  // Replaces the fixture's client, so the requests are recorded in `interrupted` and no longer in
  // `service`.
  c = testClient(interrupted);
  // Set once for both rounds: clearing the requests does not take the answer away.
  interrupted->answer("status", online);
  for (const auto& [interrupt, message] : std::vector<std::pair<bool, std::string>>{
           {true, "interrupt signal received"},
           {false, "approval timed out. Run the same command to try again"},
       }) {
    SCOPED_TRACE(message);
    interrupted->requests.clear();
    // Both rounds have this deadline. In the first, the interrupt comes right after the status,
    // long before the 300 ms are over, so its message wins; in the second, the deadline is all
    // that ends the wait.
    auto ctx = context::background().withTimeout(std::chrono::milliseconds(300));
    interrupted->interrupting.reset();
    if (interrupt) interrupted->interrupting = ctx;
    auto state = run(true, ctx);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().message, message);
    // The status alone was asked for, and no prompt was shown: an approval does not begin before
    // the folder's turn is taken.
    EXPECT_EQ(interrupted->paths(c.base), std::vector<std::string>{"GET /v1/status"});
    EXPECT_EQ(errors, "");
  }
}

}  // namespace
}  // namespace tw::login
