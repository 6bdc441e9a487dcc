/*
 * Checks one exchange with the service from both sides: the request that exchangeJson builds from
 * a client, an endpoint, a token and perhaps a body, and the way it sorts the answer into an
 * object, a refusal with its HTTP status, or another failure. Most tests give the client a
 * scriptedTransport, which uses no network, returns a fixed result and records what it was asked.
 * The test keeps its own pointer to that transport, so it can compare the record after the call.
 * The last tests take the helpers for refusals and text members on their own.
 */
#include "service/api.h"
#include "service/detail/exchange.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/context.h"
#include "platform/os/signals.h"

namespace tw::service {

using core::context, core::error, core::jsonArray, core::jsonBytes, core::jsonObject, core::result;

namespace {

using platform::httpHeader;
using platform::httpRequest;
using platform::httpResponse;
using detail::exchangeJson;

// Answers every exchange with one scripted result and keeps what was asked.
class scriptedTransport : public platform::httpTransport {
 public:
  explicit scriptedTransport(result<httpResponse> answer) : answer(std::move(answer)) {}

  // The three records grow together, so one index means the same exchange in each of them. The
  // answer is copied out and not used up, so a second call on the same transport gets it again.
  result<httpResponse> exchange(const context& ctx, const httpRequest& request, std::size_t bodyLimit) override {
    requests.push_back(request);
    limits.push_back(bodyLimit);
    deadlines.push_back(ctx.deadline());
    return answer;
  }

  result<httpResponse> answer;
  std::vector<httpRequest> requests;
  std::vector<std::size_t> limits;
  std::vector<std::optional<context::clock::time_point>> deadlines;
};

// The pointer comes by value, so the caller's own copy still reaches the records once the client
// holds the transport.
client clientWith(std::shared_ptr<scriptedTransport> transport) {
  client c;
  c.base = "http://127.0.0.1:8080";
  c.http = std::move(transport);
  return c;
}

httpResponse answerOf(int status, std::string body) {
  httpResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

// Keeps the order of the headers, so a comparison with a full list also fails on a header that is
// extra, missing or moved.
std::vector<std::string> headerLines(const httpRequest& request) {
  std::vector<std::string> lines;
  for (const auto& h : request.headers) lines.push_back(h.name + ": " + h.value);
  return lines;
}

TEST(apiRequest, getCarriesFixedHeadersAndTheToken) {
  auto transport = std::make_shared<scriptedTransport>(answerOf(200, "{}"));
  auto answer = exchangeJson(clientWith(transport), context::background(), "me", "abc.agent.def");
  ASSERT_TRUE(answer.has_value()) << answer.error().message;

  // An ASSERT, because the next line reads element 0, which does not exist if nothing was sent.
  ASSERT_EQ(transport->requests.size(), 1u);
  const auto& request = transport->requests[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.url, "http://127.0.0.1:8080/v1/me");
  EXPECT_FALSE(request.body.has_value());
  EXPECT_EQ(headerLines(request), (std::vector<std::string>{"User-Agent: Tarnwick/3", "Accept: application/json",
                                                            "Authorization: Bearer abc.agent.def"}));
  // The limit for the answer's body is 2 MiB, 2 x 1024 x 1024 bytes.
  EXPECT_EQ(transport->limits[0], 2097152u);
}

// Without a token the header is left out altogether; it is not sent with an empty value.
TEST(apiRequest, emptyTokenSendsNoAuthorization) {
  auto transport = std::make_shared<scriptedTransport>(answerOf(200, "{}"));
  ASSERT_TRUE(requestWithoutLogin(clientWith(transport), context::background(), "status").has_value());
  EXPECT_EQ(headerLines(transport->requests[0]),
            (std::vector<std::string>{"User-Agent: Tarnwick/3", "Accept: application/json"}));
}

// A body that is given makes the request a POST, even when it is an empty object, which is sent as
// "{}". Only a call with no body argument is a GET.
TEST(apiRequest, bodyMakesAPostInTheProgramsJsonForm) {
  struct bodyCase {
    const char* name;
    jsonObject body;
    std::string bytes;
  };
  jsonObject run;
  run.set("lease", "l1");
  run.set("args", jsonArray{"a", "<b>"});
  run.set("data", jsonBytes{"hi\n"});
  run.set("name", "t.py");
  std::vector<bodyCase> cases = {
      {"empty object", jsonObject{}, "{}"},
      {"sorted keys, escapes, base64", run,
       R"({"args":["a","\u003cb\u003e"],"data":"aGkK","lease":"l1","name":"t.py"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = std::make_shared<scriptedTransport>(answerOf(200, "{}"));
    ASSERT_TRUE(exchangeJson(clientWith(transport), context::background(), "run", "tok", c.body).has_value());
    const auto& request = transport->requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, "http://127.0.0.1:8080/v1/run");
    EXPECT_EQ(request.body, c.bytes);
    EXPECT_EQ(headerLines(request),
              (std::vector<std::string>{"User-Agent: Tarnwick/3", "Accept: application/json",
                                        "Authorization: Bearer tok", "Content-Type: application/json"}));
  }
}

// Only a request whose second arrival changes nothing may be sent again
// after the service may have read it: a second lease, run or claim could
// take a second lease, replace the run or find its approval spent.
TEST(apiRequest, onlyAReleaseIsAnIdempotentPost) {
  // All four calls carry a body and so are POSTs, which shows that the flag follows the endpoint
  // and not the method.
  for (const auto& [endpoint, idempotent] : std::vector<std::pair<std::string, bool>>{
           {"release", true}, {"lease", false}, {"run", false}, {"claim", false}}) {
    SCOPED_TRACE(endpoint);
    auto transport = std::make_shared<scriptedTransport>(answerOf(200, "{}"));
    ASSERT_TRUE(exchangeJson(clientWith(transport), context::background(), endpoint, "tok", jsonObject{}).has_value());
    EXPECT_EQ(transport->requests[0].idempotent, idempotent);
  }
}

TEST(apiRequest, deadlineIsThirtySecondsAndNeverLaterThanTheCallers) {
  auto transport = std::make_shared<scriptedTransport>(answerOf(200, "{}"));
  // The clock is read before and after the call. A deadline set in between at 30 seconds from then
  // must lie between the two readings plus 30 seconds, however slow the machine is.
  auto before = context::clock::now();
  ASSERT_TRUE(exchangeJson(clientWith(transport), context::background(), "me", "").has_value());
  ASSERT_TRUE(transport->deadlines[0].has_value());
  EXPECT_GE(*transport->deadlines[0], before + std::chrono::seconds(30));
  EXPECT_LE(*transport->deadlines[0], context::clock::now() + std::chrono::seconds(30));

  // Two seconds end sooner than thirty, so the caller's own deadline must arrive unchanged. It is
  // at index 1 because the transport has already recorded the first call.
  auto shortCtx = context::background().withTimeout(std::chrono::seconds(2));
  ASSERT_TRUE(exchangeJson(clientWith(transport), shortCtx, "me", "").has_value());
  EXPECT_EQ(transport->deadlines[1], shortCtx.deadline());
}

// Every way a service can answer, and what the caller gets.
TEST(apiAnswer, sortsEachAnswerIntoObjectRefusalOrFailure) {
  struct answerCase {
    const char* name;
    int status;
    std::string body;
    bool succeeds;
    std::string message;    // error text, when it fails
    int refusalStatus = 0;  // 0: not a refusal
  };
  const std::string invalid = "invalid response from Tarnwick";
  // A string that is opened and never closed. With status 200 this is an invalid answer; with 500
  // the partial text is not shown and the general refusal message takes its place.
  std::string cutObject = "{\"error\": \"" + std::string(100, 'x');
  std::vector<answerCase> cases = {
      {"200 empty object", 200, "{}", true, ""},
      {"200 null", 200, "null", false, invalid},
      {"200 array", 200, "[]", false, invalid},
      {"200 string", 200, "\"x\"", false, invalid},
      {"200 number", 200, "7", false, invalid},
      {"200 empty body", 200, "", false, invalid},
      {"200 malformed", 200, "{\"a\":", false, invalid},
      {"200 cut off", 200, cutObject, false, invalid},
      {"200 object then more text", 200, " \n{\"a\":1} trailing <html>", true, ""},
      {"200 object with error", 200, R"({"error":"ignored"})", true, ""},
      {"204 empty object", 204, "{}", true, ""},
      {"404 with error text", 404, R"({"error":"no such lease"})", false, "no such lease", 404},
      {"500 html", 500, "<html><body>oops</body></html>", false, "request refused (HTTP 500)", 500},
      {"500 empty object", 500, "{}", false, "request refused (HTTP 500)", 500},
      {"500 empty error", 500, R"({"error":""})", false, "request refused (HTTP 500)", 500},
      {"500 numeric error", 500, R"({"error":42})", false, "request refused (HTTP 500)", 500},
      {"500 cut off error", 500, cutObject, false, "request refused (HTTP 500)", 500},
      {"302 redirect", 302, "", false, "request refused (HTTP 302)", 302},
      {"302 redirect with error", 302, R"({"error":"moved"})", false, "moved", 302},
      {"199 is not a success", 199, "{}", false, "request refused (HTTP 199)", 199},
      {"300 is not a success", 300, "{}", false, "request refused (HTTP 300)", 300},
      {"403 terminal escapes", 403, "{\"error\":\"\\u001b[31mred\\r\\nnext\\tcol\"}", false,
       "\\u001b[31mred\\u000d\nnext\tcol", 403},
      {"409 raw invalid utf-8 and letters", 409, "{\"error\":\"bad \xff byte, caf\xc3\xa9\"}", false,
       "bad \xef\xbf\xbd byte, caf\xc3\xa9", 409},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = std::make_shared<scriptedTransport>(answerOf(c.status, c.body));
    auto answer = exchangeJson(clientWith(transport), context::background(), "me", "tok");
    ASSERT_EQ(answer.has_value(), c.succeeds) << (answer ? std::string("object") : answer.error().message);
    // The checks below read answer.error(), which exists only when the result holds no object.
    if (c.succeeds) continue;
    EXPECT_EQ(answer.error().message, c.message);
    EXPECT_EQ(answer.error().refusalStatus.value_or(0), c.refusalStatus);
    // Asked with the row's own status, this must still be false for the invalid 200 answers: they
    // are failures, but not refusals.
    EXPECT_EQ(refused(answer.error(), c.status), c.refusalStatus != 0);
  }
}

TEST(apiAnswer, returnsTheAnswerObject) {
  auto transport =
      std::make_shared<scriptedTransport>(answerOf(200, R"({"protocol":3,"machine":"tw_0123456789abcdef"})"));
  auto answer = exchangeJson(clientWith(transport), context::background(), "me", "tok");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->number("protocol"), 3.0);
  EXPECT_EQ(textMember(*answer, "machine"), "tw_0123456789abcdef");
}

// Here the status has arrived and the body broke off, so the response holds both the bytes so far
// and the error. The bytes decide: a whole object counts although the read failed after it, and a
// cut one gives the usual message for its status. Of the body's error, the caller must still see
// whether it was an interrupt.
TEST(apiAnswer, bodyThatFailedPartWay) {
  struct partialCase {
    const char* name;
    int status;
    std::string body;
    error bodyError;
    bool succeeds;
    std::string message;
    bool cancelled;
  };
  auto deadline = context::deadlineError().wrap("Get \"u\": ");
  // The added prefix must not lose the cancelled flag, which the second row expects in the final
  // error.
  auto interrupt = platform::interruptCause().wrap("Get \"u\": ");
  std::vector<partialCase> cases = {
      {"deadline mid-body", 200, "{\"a\":", deadline, false, "invalid response from Tarnwick", false},
      {"interrupt mid-body keeps the interrupt", 200, "{\"a\":", interrupt, false, "invalid response from Tarnwick",
       true},
      {"whole object before the failure", 200, "{\"a\":1}", deadline, true, "", false},
      {"refusal keeps its status", 500, "{\"error\":\"bu", deadline, false, "request refused (HTTP 500)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = answerOf(c.status, c.body);
    // The failure travels inside a response, so the exchange itself still counts as answered. The
    // next test covers an exchange that fails as a whole.
    response.bodyError = c.bodyError;
    auto transport = std::make_shared<scriptedTransport>(response);
    auto answer = exchangeJson(clientWith(transport), context::background(), "me", "tok");
    ASSERT_EQ(answer.has_value(), c.succeeds);
    if (c.succeeds) continue;
    EXPECT_EQ(answer.error().message, c.message);
    EXPECT_EQ(answer.error().cancelled, c.cancelled);
  }
}

// With no response there is no status to report. The message and both flags must come through as
// they were, and refused must say no, so that a lost connection is not taken for a rejected token.
TEST(apiAnswer, transportErrorsPassUnchanged) {
  error deadline = context::deadlineError().wrap("Get \"http://127.0.0.1:8080/v1/me\": ");
  error interrupt = platform::interruptCause().wrap("Get \"http://127.0.0.1:8080/v1/me\": ");
  error refusedConnect("Get \"http://127.0.0.1:8080/v1/me\": dial tcp 127.0.0.1:8080: connect: connection refused");
  for (const auto& failure : {deadline, interrupt, refusedConnect}) {
    SCOPED_TRACE(failure.message);
    auto transport = std::make_shared<scriptedTransport>(std::unexpected(failure));
    auto answer = exchangeJson(clientWith(transport), context::background(), "me", "tok");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message, failure.message);
    EXPECT_EQ(answer.error().cancelled, failure.cancelled);
    EXPECT_EQ(answer.error().deadlineExceeded, failure.deadlineExceeded);
    EXPECT_FALSE(answer.error().refusalStatus.has_value());
    EXPECT_FALSE(refused(answer.error(), 401));
  }
}

// The status is kept in the error beside its text and survives two wraps. Text alone is not
// enough: a plain error with the words "HTTP 409" is no refusal.
TEST(refused, seesThroughWrappingAndOnlyForItsStatus) {
  error refusal = responseError(409, "current lease is required");
  EXPECT_EQ(refusal.message, "current lease is required");
  error wrapped = refusal.wrap("release: ").wrap("stop: ");
  EXPECT_TRUE(refused(refusal, 409));
  EXPECT_TRUE(refused(wrapped, 409));
  EXPECT_FALSE(refused(wrapped, 401));
  EXPECT_FALSE(refused(error("request refused (HTTP 409)"), 409));
  EXPECT_FALSE(refused(context::deadlineError(), 409));
}

// A member that is missing, of another type or empty gives "" in each case, so a caller cannot
// tell these apart. Nothing is converted: 1.5 does not become "1.5".
TEST(textMember, onlyStringsAreText) {
  jsonObject object;
  object.set("text", "value");
  object.set("empty", "");
  object.set("number", 1.5);
  object.set("bool", true);
  object.set("null", nullptr);
  object.set("list", jsonArray{"x"});
  object.set("object", jsonObject{});
  EXPECT_EQ(textMember(object, "text"), "value");
  for (const char* key : {"empty", "number", "bool", "null", "list", "object", "missing"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(textMember(object, key), "");
  }
}

}  // namespace
}  // namespace tw::service
