/*
 * Checks the text and file helpers behind a remote run, then follows whole runs through a fake
 * service. A following test first queues the answers, one for "run" and one or more for "me", then
 * calls run or follow, and last reads the console and the recorded requests. Each poll of "me"
 * brings the output so far, from which the new part is printed, until the run is done, a request
 * fails for good or the time is up. The client is built on the fake, so the two have to be
 * replaced together.
 */
#include "remote/run.h"
#include "remote/detail/run_text.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/clients.h"
#include "support/scratch_folder.h"
#include "support/fake_service.h"
#include "support/console.h"
#include "platform/json/json_reader.h"

namespace tw::remote {

using core::context, core::jsonBytes, core::jsonObject, core::jsonValue, core::result, core::writeJson;

namespace {

using testing::parsed;

const std::string dot = "  \xc2\xb7  ";

// Exercises rounding as well as order. As doubles, 5 ms lies just above 0.005 s and gives 0.01,
// while 1005 mW lies just below 1.005 W and gives 1.00; 7.25 is an exact tie and goes to the even
// digit, 7.2. The exit code is rounded to a whole number, and 1e22 is written out in full although
// it exceeds 64 bits. A numeric peak wins over the sampled figure; a peak that isn't a number lets
// the sampled one through.
TEST(summary, showsEachPresentFigureInOrder) {
  struct row {
    const char* run;
    std::string line;
  };
  const row rows[] = {
      {R"({"exit_code":0})", "Exit 0"},
      {R"({"exit_code":3,"metrics":{}})", "Exit 3"},
      {R"({"exit_code":0,"metrics":{"wall_ms":1234,"peak_mib":56.78,"board_mw":4321}})",
       "Exit 0" + dot + "1.23 s" + dot + "56.8 MiB peak RAM" + dot + "4.32 W peak board power"},
      {R"({"exit_code":1,"metrics":{"wall_ms":5}})", "Exit 1" + dot + "0.01 s"},
      {R"({"exit_code":1,"metrics":{"peak_mib":2}})", "Exit 1" + dot + "2.0 MiB peak RAM"},
      {R"({"exit_code":1,"metrics":{"sampled_mib":7.25}})", "Exit 1" + dot + "7.2 MiB sampled RAM"},
      {R"({"exit_code":1,"metrics":{"peak_mib":9,"sampled_mib":7}})", "Exit 1" + dot + "9.0 MiB peak RAM"},
      {R"({"exit_code":1,"metrics":{"board_mw":1005}})", "Exit 1" + dot + "1.00 W peak board power"},
      {R"({"exit_code":1,"metrics":{"wall_ms":999999,"board_mw":0}})",
       "Exit 1" + dot + "1000.00 s" + dot + "0.00 W peak board power"},
      {R"({"exit_code":2.6})", "Exit 3"},
      {R"({"exit_code":-1})", "Exit -1"},
      {R"({"exit_code":1e22})", "Exit 1" + std::string(22, '0')},
      // Figures that are not numbers are left out; so is a "metrics" that is not an object.
      {R"({"exit_code":0,"metrics":{"wall_ms":"12","peak_mib":null,"sampled_mib":true,"board_mw":[1]}})",
       "Exit 0"},
      {R"({"exit_code":0,"metrics":{"peak_mib":"x","sampled_mib":3}})", "Exit 0" + dot + "3.0 MiB sampled RAM"},
      {R"({"exit_code":0,"metrics":[1,2]})", "Exit 0"},
      {R"({"exit_code":0,"wall_ms":1234})", "Exit 0"},
  };
  for (const auto& r : rows) EXPECT_EQ(detail::summary(parsed(r.run)), r.line) << r.run;
}

// The new output is cut only if it starts with all that was seen: "ab" then "abcd" gives "cd".
// Otherwise it is returned whole, even when it is shorter ("abcd" then "ab") or merely similar
// ("ab" then "xbcd").
TEST(newOutputPiece, printsOnlyWhatIsNewUnlessTheOutputChanged) {
  struct row {
    std::string_view seen, output, piece;
  };
  const row rows[] = {
      {"", "", ""},         {"", "ab", "ab"},     {"ab", "abcd", "cd"}, {"abcd", "abcd", ""},
      {"abcd", "xy", "xy"}, {"abcd", "ab", "ab"}, {"ab", "", ""},       {"ab", "xbcd", "xbcd"},
  };
  for (const auto& r : rows) EXPECT_EQ(detail::newOutputPiece(r.seen, r.output), r.piece) << r.seen << " -> " << r.output;
}

// A private folder for the files a test makes, removed with everything in it.
class scratch : public ::testing::Test {
 protected:
  // The content is filler; the tests that use this care about the name and the size.
  std::string file(const std::string& name, std::size_t size) { return folder.fileWith(name, std::string(size, 'x')); }

  // Must stay above dir, which is initialised from it: members are set up in the order of their
  // declaration.
  testing::scratchFolder folder;
  std::string dir = folder.path();
};

using readScriptFile = scratch;

TEST_F(readScriptFile, sendsTheBaseNameAndTheBytes) {
  std::string path = dir + "/hello.py";
  // The unnamed stream closes at the end of this statement, so the bytes are in the file before it
  // is read. Binary mode keeps the line feed as one byte.
  std::ofstream(path, std::ios::binary) << "print('hi')\n";
  auto body = readScript(path);
  ASSERT_TRUE(body.has_value()) << body.error().message;
  // The folder is dropped from the name, and the 12 bytes of the script travel as 16 characters of
  // Base64.
  EXPECT_EQ(writeJson(*body), R"({"data":"cHJpbnQoJ2hpJykK","name":"hello.py"})");
}

TEST_F(readScriptFile, acceptsNamesUpToNinetySixCharacters) {
  struct row {
    std::string name;
    bool accepted;
  };
  // The ending counts towards the length: 93 letters and ".py" make 96 and pass, 94 make 97 and
  // fail. An underscore may come first, but a dot or a dash may not; spaces and letters outside
  // ASCII are refused anywhere.
  const row rows[] = {
      {std::string(93, 'a') + ".py", true}, {std::string(94, 'a') + ".py", false},
      {"_x.sh", true},                      {"a-b.c_d.py", true},
      {".hidden.py", false},                {"-x.py", false},
      {"a b.py", false},                    {"caf\xc3\xa9.py", false},
  };
  for (const auto& r : rows) {
    std::string path = file(r.name, 1);
    auto body = readScript(path);
    EXPECT_EQ(body.has_value(), r.accepted) << r.name;
    if (!r.accepted) {
      EXPECT_EQ(body.error().message, "use a simple filename of at most 96 characters");
    }
  }
}

// The folder doesn't exist either, so opening first would give a message about the open. Getting
// the one about the name proves that the name is checked before.
TEST_F(readScriptFile, refusesABadNameBeforeTouchingTheFile) {
  auto body = readScript(dir + "/missing/.py");
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().message, "use a simple filename of at most 96 characters");
}

TEST_F(readScriptFile, takesAtMostTwoMebibytes) {
  struct row {
    std::size_t size;
    const char* refusal;  // nullptr: sent
  };
  // Two MiB are 2097152 bytes and are still sent; one byte more is refused. An empty script is
  // allowed.
  const row rows[] = {{0, nullptr}, {2097152, nullptr}, {2097153, "use a file of at most 2 MiB"},
                      {3000000, "use a file of at most 2 MiB"}};
  for (const auto& r : rows) {
    auto body = readScript(file("size.py", r.size));
    if (r.refusal == nullptr) {
      ASSERT_TRUE(body.has_value()) << r.size << ": " << body.error().message;
      // Measures the raw bytes held in the value, not their longer Base64 form.
      EXPECT_EQ(body->find("data")->get<jsonBytes>()->data.size(), r.size);
    } else {
      ASSERT_FALSE(body.has_value()) << r.size;
      EXPECT_EQ(body.error().message, r.refusal);
    }
  }
}

// Following a run through a stand-in service.
class following : public ::testing::Test {
 protected:
  following() : service(std::make_shared<testing::fakeService>()), c(testing::clientFor(service)) {}

  // The id is pasted in as JSON text, so 7 makes a number and a quoted value makes a string.
  void startsRun(std::string id = "7") { service->answer("run", R"({"id":)" + id + "}"); }
  // Queues one answer; the polls get them in the order of these calls.
  void polls(const std::string& run) { service->answer("me", R"({"run":)" + run + "}"); }

  result<jsonObject> follow(bool json = false, std::vector<std::string> args = {}) {
    runReport report = json ? runReport::json : runReport::streamed;
    jsonObject body;
    body.set("name", "t.py");
    // Cleared before the run, so a test that follows several runs sees the text of the latest
    // alone.
    console.out.text.clear();
    console.err.text.clear();
    return run(leasedMachine{{c, "tok"}, "L1", ""}, context::background(), {body, account, args, report}, console.io());
  }

  // Declared before the client, which the constructor builds from it.
  std::shared_ptr<testing::fakeService> service;
  service::client c;
  jsonObject account = parsed(R"({"device":"Orin","reference":false,"machine":"tw_0123456789abcdef"})");
  testing::testConsole console;
};

TEST_F(following, sendsTheLeaseAndArguments) {
  startsRun();
  polls(R"({"id":7,"state":"done","exit_code":0})");
  auto result = follow(false, {"a", "b c"});
  ASSERT_TRUE(result.has_value()) << result.error().message;
  auto sent = service->sentTo("run");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // The caller's body holds just the name; run adds the lease and the arguments to it.
  EXPECT_EQ(sent[0].body, R"({"args":["a","b c"],"lease":"L1","name":"t.py"})");
}

// Without arguments the request still carries an empty list and doesn't leave the member out.
TEST_F(following, sendsAnEmptyArgumentListWhenThereAreNone) {
  startsRun();
  polls(R"({"id":7,"state":"done","exit_code":0})");
  ASSERT_TRUE(follow().has_value());
  EXPECT_EQ(service->sentTo("run").at(0).body, R"({"args":[],"lease":"L1","name":"t.py"})");
}

// The second output starts with "ab", so just the rest is printed, with its escape character made
// visible. The third, "xy", doesn't continue what was seen and is printed whole. The comparison
// has to use the raw output: the escaped text that was printed is longer than what the service
// sent.
TEST_F(following, printsEachNewPieceOnceAndTheSummaryOnStandardError) {
  startsRun();
  polls(R"({"id":7,"state":"running","output":"ab"})");
  polls(R"({"id":7,"state":"running","output":"ab\u001bcd"})");
  polls(R"({"id":7,"state":"done","output":"xy","exit_code":4,"truncated":true,"metrics":{"wall_ms":2000}})");
  auto result = follow();
  std::string out = console.out.text;
  std::string err = console.err.text;
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(out, "ab\\u001bcdxy");
  // The first line feed ends the unfinished "xy" line; without it the notice would follow on the
  // same line. The blank line before the summary comes on top of that.
  EXPECT_EQ(err, "\nOutput truncated at 128 KiB.\n\nExit 4" + dot + "2.00 s\n");
  EXPECT_EQ(service->sentTo("me").size(), 3u);
}

TEST_F(following, endsTheOutputWithALineOnlyWhenItLacksOne) {
  struct row {
    std::string output;  // as JSON text
    std::string printed, err;
  };
  // The summary has a blank line before it in each row. Output without a final line feed, such as
  // "done", gets one more to close its line; empty output needs none. An output that isn't a
  // string, here 7, counts as empty.
  const row rows[] = {{R"("")", "", "\nExit 0\n"},
                      {R"("done\n")", "done\n", "\nExit 0\n"},
                      {R"("done")", "done", "\n\nExit 0\n"},
                      {"7", "", "\nExit 0\n"}};
  for (const auto& r : rows) {
    // Answers and requests collect in the fake, so each row gets a new one and a client that talks
    // to it.
    service = std::make_shared<testing::fakeService>();
    c = testing::clientFor(service);
    startsRun();
    polls(R"({"id":7,"state":"done","exit_code":0,"output":)" + r.output + "}");
    auto result = follow();
    EXPECT_EQ(console.out.text, r.printed) << r.output;
    EXPECT_EQ(console.err.text, r.err) << r.output;
    ASSERT_TRUE(result.has_value());
  }
}

// The account's device and reference replace the run's own "old" and "x". Its "machine" is not
// copied over, and members that the client doesn't know, such as "extra", are kept.
TEST_F(following, inJsonModeReturnsTheRunWithTheAccountsFiguresAndPrintsNothing) {
  startsRun(R"("r-1")");
  polls(R"({"id":"r-1","state":"done","output":"hi\n","exit_code":0,"device":"old","extra":[1],"reference":"x"})");
  auto result = follow(true);
  EXPECT_EQ(console.out.text, "");
  EXPECT_EQ(console.err.text, "");
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(writeJson(*result),
            R"({"device":"Orin","exit_code":0,"extra":[1],"id":"r-1","output":"hi\n","reference":false,"state":"done"})");
}

// Numbers compare by value, so 7 equals 7.0, but a string "7" is another kind and differs. A
// missing id counts as null, not as 0 or false. Lists compare in order and objects by their
// members.
TEST_F(following, comparesRunIdsByKindAndValue) {
  struct row {
    const char* started;  // the "id" of the run answer; "" leaves it out
    const char* polled;   // the "id" of the polled run; "" leaves it out
    bool same;
  };
  const row rows[] = {
      {"7", "7", true},           {"7", "7.0", true},         {"7", R"("7")", false},  {R"("a")", R"("a")", true},
      {"", "", true},             {"", "null", true},         {"null", "", true},      {"", "0", false},
      {"false", "false", true},   {"false", "0", false},      {"[1,2]", "[1,2]", true}, {"[1,2]", "[2,1]", false},
      {R"({"a":1})", R"({"a":1})", true}, {R"({"a":1})", R"({"a":2})", false},
  };
  for (const auto& r : rows) {
    service = std::make_shared<testing::fakeService>();
    c = testing::clientFor(service);
    // Tests the first character: for an empty string it is the terminator, and the answer becomes
    // an object without an id.
    service->answer("run", std::string(*r.started ? R"({"id":)" + std::string(r.started) + "}" : "{}"));
    // The comma belongs to the optional part, so leaving out the id still yields valid JSON.
    std::string idMember = *r.polled ? R"("id":)" + std::string(r.polled) + "," : "";
    polls("{" + idMember + R"("state":"done","exit_code":0})");
    auto result = follow();
    EXPECT_EQ(result.has_value(), r.same) << r.started << " vs " << r.polled;
    if (!r.same) {
      EXPECT_EQ(result.error().message, "this run is no longer the most recent result");
    }
  }
}

TEST_F(following, endsWhenTheRunIsGoneOrHasNoExitCode) {
  struct row {
    std::string me, message;
  };
  // No run, or one that isn't an object, counts as replaced by another. A finished run needs a
  // numeric exit code: the string "0" is refused and not converted.
  const row rows[] = {
      {R"({})", "this run is no longer the most recent result"},
      {R"({"run":"7"})", "this run is no longer the most recent result"},
      {R"({"run":{"id":7,"state":"done"}})", "missing exit code"},
      {R"({"run":{"id":7,"state":"done","exit_code":"0"}})", "missing exit code"},
  };
  for (const auto& r : rows) {
    service = std::make_shared<testing::fakeService>();
    c = testing::clientFor(service);
    startsRun();
    service->answer("me", r.me);
    auto result = follow();
    ASSERT_FALSE(result.has_value()) << r.me;
    EXPECT_EQ(result.error().message, r.message) << r.me;
    // One poll is enough to decide; none of these answers is tried again.
    EXPECT_EQ(service->sentTo("me").size(), 1u);
  }
}

TEST_F(following, passesRequestFailuresOn) {
  service->answer("run", R"({"error":"the board is busy"})", 409);
  auto result = follow();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "the board is busy");
  // A refused start leaves no run to follow, so no poll may go out.
  EXPECT_TRUE(service->sentTo("me").empty());
}

TEST_F(following, stopsWaitingWhenTheContextEnds) {
  startsRun();
  polls(R"({"id":7,"state":"running","output":"so far\n"})");
  const std::vector<std::string> args;
  // Polls at 0 and 350 ms fit into 500 ms; a third would be due at 700. The one queued answer
  // serves both, and the text it repeats is printed once.
  context ctx = context::background().withTimeout(std::chrono::milliseconds(500));
  auto result = run(leasedMachine{{c, "tok"}, "L1", ""}, ctx, {jsonObject{}, account, args}, console.io());
  EXPECT_EQ(console.out.text, "so far\n");
  ASSERT_FALSE(result.has_value());
  // The flag lets callers tell a timeout from other failures without comparing the message.
  EXPECT_TRUE(result.error().deadlineExceeded);
  EXPECT_EQ(result.error().message, "context deadline exceeded");
  // Polls are 350 ms apart: at once, then once more before the deadline.
  EXPECT_EQ(service->sentTo("me").size(), 2u);
}

// Following the account's latest run by a follow's rules.
class followingByRules : public ::testing::Test {
 protected:
  followingByRules() : service(std::make_shared<testing::fakeService>()), c(testing::clientFor(service)) {}

  void polls(const std::string& run) { service->answer("me", R"({"run":)" + run + "}"); }
  void refused(int status, const std::string& body = "") { service->answer("me", body, status); }
  // Makes the request itself fail, with no status at all, unlike a refusal, which is an answer
  // with a status.
  void unanswered(const std::string& why) { service->failWith("me", "Get \"http://service.test/v1/me\": " + why); }

  // Polls for the fixed id without starting a run, so the requests that the fake records here are
  // the polls.
  result<jsonObject> follow(const followRules& rules, bool watched = true) {
    return remote::follow({c, "tok"}, context::background(), {id, account, runReport::streamed, watched}, rules,
                          console.io());
  }

  // Gaps between the polls, in milliseconds.
  std::vector<long> pollGaps() const {
    // Entry i is the wait that followed poll i, counted from 0, so n polls give n - 1 entries and
    // a single poll gives none.
    std::vector<long> gaps;
    const auto& seen = service->requests;
    for (std::size_t i = 1; i < seen.size(); ++i)
      gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(seen[i].at - seen[i - 1].at).count());
    return gaps;
  }

  // Replaces the fake together with its client and empties the console, so that no answer, request
  // or text of one round reaches the next.
  void startAfresh() {
    service = std::make_shared<testing::fakeService>();
    c = testing::clientFor(service);
    console.out.text.clear();
    console.err.text.clear();
  }

  std::shared_ptr<testing::fakeService> service;
  service::client c;
  jsonValue id = "r1";
  jsonObject account = parsed(R"({"device":"Orin","reference":false})");
  testing::testConsole console;
};

// The output seen before the loss is kept through both failures, so the fourth poll prints just
// "two\n" and the last one nothing.
TEST_F(followingByRules, attachRidesOutALostServiceAndPrintsNothingTwice) {
  polls(R"({"id":"r1","state":"running","output":"one\n"})");
  refused(503, R"({"error":"restarting"})");
  unanswered("dial tcp 127.0.0.1:1: connect: connection refused");
  polls(R"({"id":"r1","state":"running","output":"one\ntwo\n"})");
  polls(R"({"id":"r1","state":"done","output":"one\ntwo\n","exit_code":0})");
  auto result = follow(attachRules());
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(console.out.text, "one\ntwo\n");
  // Two failures in a row are announced once, with the reason of the first, and the return is
  // announced once too.
  EXPECT_EQ(console.err.text, serviceLostLine("restarting") + std::string(serviceBackLine) + "\nExit 0\n");
  // The waits after a failure grow: 250 ms, then 500 ms.
  auto gaps = pollGaps();
  ASSERT_EQ(gaps.size(), 4u);
  EXPECT_GE(gaps[1], 240);
  EXPECT_GE(gaps[2], 490);
}

TEST_F(followingByRules, saysNothingOfTheLossAwayFromATerminal) {
  refused(502);
  polls(R"({"id":"r1","state":"done","output":"x","exit_code":1})");
  // With watched off, the notices of loss and return are left out; the retry itself and the
  // summary stay the same.
  auto result = follow(attachRules(), false);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(console.out.text, "x");
  EXPECT_EQ(console.err.text, "\n\nExit 1\n");
}

TEST_F(followingByRules, endsOnARefusalBelowFiveHundredOrAfterTheLossLimit) {
  struct row {
    int status;  // 0: no answer at all
    bool endsAtOnce;
  };
  // A status below 500 is a decision by the service, which asking again won't change, and that
  // includes 429. From 500 up, or without an answer, the service may come back, so the follow goes
  // on until the limit.
  const row rows[] = {{401, true}, {404, true}, {429, true}, {500, false}, {503, false}, {0, false}};
  for (const auto& r : rows) {
    startAfresh();
    followRules rules = attachRules();
    // The failures fall at about 0, 250 and 750 ms. 600 lies between the last two, so the follow
    // must give up at the third.
    rules.lossLimit = std::chrono::milliseconds(600);
    if (r.status == 0)
      unanswered("connection reset by peer");
    else
      refused(r.status, R"({"error":"no"})");
    auto result = follow(rules, false);
    ASSERT_FALSE(result.has_value()) << r.status;
    // Tried again after 250 ms and 500 ms; the third failure comes past the limit.
    EXPECT_EQ(service->requests.size(), r.endsAtOnce ? 1u : 3u) << r.status;
    // The status travels with the error; where no answer came there is none to report.
    EXPECT_EQ(result.error().refusalStatus, r.status == 0 ? std::nullopt : std::optional<int>(r.status));
  }
}

// The same 503 that an attach rides out ends a script's run at once, and although the follow is
// watched, no notice of a loss is printed.
TEST_F(followingByRules, aScriptRunEndsOnItsFirstFailedPoll) {
  refused(503, R"({"error":"restarting"})");
  auto result = follow(scriptRunRules());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "restarting");
  EXPECT_EQ(console.err.text, "");
}

TEST_F(followingByRules, attachPollsLessOftenWhileTheOutputStaysTheSame) {
  // The first "a" is news, so the wait after it is short. The three repeats lead to the growing
  // waits, gaps[1] to gaps[3], and "ab" on the fifth poll resets the wait for gaps[4].
  for (int i = 0; i < 4; ++i) polls(R"({"id":"r1","state":"running","output":"a"})");
  polls(R"({"id":"r1","state":"running","output":"ab"})");
  polls(R"({"id":"r1","state":"done","output":"ab","exit_code":0})");
  ASSERT_TRUE(follow(attachRules()).has_value());
  auto gaps = pollGaps();
  ASSERT_EQ(gaps.size(), 5u);
  // 350 ms after a change, then longer while nothing changes, back to 350 ms once it does.
  EXPECT_LT(gaps[0], 500);
  EXPECT_GT(gaps[2], gaps[1]);
  EXPECT_GT(gaps[3], gaps[2]);
  // Growth has to stay bounded, or new output after a quiet spell would show up late.
  EXPECT_LE(gaps[3], 2100);
  EXPECT_LT(gaps[4], 500);
}

TEST_F(followingByRules, tellsAPersonThatTheRunGoesOnAfterTheDeadline) {
  for (bool watched : {true, false}) {
    startAfresh();
    polls(R"({"id":"r1","state":"running","output":"half"})");
    followRules rules = scriptRunRules();
    // The limit comes from the rules, as the context has none, yet it is reported with the same
    // message as a context's own deadline.
    rules.deadline = std::chrono::milliseconds(500);
    auto result = follow(rules, watched);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "context deadline exceeded");
    // The output "half" has no line feed, so one is written first to put the notice on a line of
    // its own. Unwatched, neither is written.
    EXPECT_EQ(console.err.text, watched ? "\n" + std::string(runGoesOnLine) : "");
  }
}

}  // namespace
}  // namespace tw::remote
