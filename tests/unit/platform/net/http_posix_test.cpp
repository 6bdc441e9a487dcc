// The real HTTP transport against a scripted server on a loopback socket.
#include "platform/net/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>

#include "platform/os/event_loop.h"
#include "platform/os/files.h"
#include "platform/os/signals.h"

namespace tw::platform {

using core::context, core::status;

namespace {

using namespace std::chrono_literals;

// A closed connection also counts as readable, and the recv that follows then reports it. A
// timeout and a failed poll both give false.
bool waitReadable(int fd, int milliseconds) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, milliseconds) > 0;
}

// One send may take only part of the bytes, so the loop continues with the rest. MSG_NOSIGNAL
// makes a closed peer an error return, where SIGPIPE would end the whole test process.
void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the client went away
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One request's bytes (head and Content-Length body), or "" when the client
// closed the connection first.
std::string readRequest(int fd) {
  std::string data;
  char block[4096];
  std::size_t need = std::string::npos;
  while (data.size() < need) {
    // The time limit keeps a silent client from holding the server thread. A timeout or close part
    // way gives "" as well, and the bytes read so far are dropped.
    if (!waitReadable(fd, 5000)) return "";
    ssize_t n = ::recv(fd, block, sizeof block, 0);
    if (n <= 0) return "";
    data.append(block, static_cast<std::size_t>(n));
    auto end = data.find("\r\n\r\n");
    // Until the blank line arrives, need stays at its maximum and the loop goes on. It is then
    // fixed once as head, 4 bytes of line ends and body: a POST of "{}" needs end + 4 + 2.
    if (need == std::string::npos && end != std::string::npos) {
      std::size_t length = 0;
      // The search is case-sensitive and a match inside the body is ignored. 16 is the length of
      // "Content-Length: ".
      if (auto at = data.find("Content-Length: "); at != std::string::npos && at < end)
        length = std::stoul(data.substr(at + 16));
      need = end + 4 + length;
    }
  }
  return data;
}

// Blocks until the client closes the connection (or a few seconds pass).
void awaitClose(int fd) {
  char block[4096];
  while (waitReadable(fd, 5000) && ::recv(fd, block, sizeof block, 0) > 0) {
  }
}

// Accepts connections on 127.0.0.1 one at a time and hands each to `serve`.
class scriptedServer {
 public:
  using handler = std::function<void(int fd, scriptedServer&)>;

  explicit scriptedServer(handler serve) : serve_(std::move(serve)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0, so the system picks a free one and tests running side by side don't
    // collide; getsockname below finds out which.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // Started last, when the listener is ready and the members the loop uses are initialised.
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~scriptedServer() {
    // The thread must end before the listener is closed, as it polls that descriptor. The join
    // also waits for a handler still at work, so handlers have to return on their own; readRequest
    // and awaitClose do so after 5 s of silence at the latest.
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::string url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
  }
  int port() const { return port_; }

  void record(std::string request) {
    // Handlers add requests on the server thread while the test thread reads them, hence the lock
    // here and the copy returned by requests().
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections() const { return connections_; }

  // Serves requests on one connection until the client closes it.
  std::string answerEach(int fd, std::string_view response) {
    // One call handles one request. A handler serves a whole connection by calling this until it
    // returns "", and limits the number of answers by calling it a fixed number of times.
    std::string request = readRequest(fd);
    if (!request.empty()) {
      // Recorded before the answer goes out, so a client that has its response will find the
      // request in the list.
      record(request);
      sendAll(fd, response);
    }
    return request;
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      // The short wait lets the loop notice stop_ even when nobody connects.
      if (!waitReadable(listener_, 20)) continue;
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      // Counted before the handler runs, so a handler can read connections() as the number of its
      // own connection, starting at 1.
      ++connections_;
      // A second connection waits in the listen queue until this returns. The close that follows
      // is how a handler hangs up: it simply returns.
      serve_(fd, *this);
      ::close(fd);
    }
  }

  handler serve_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// Says nothing about closing, so under HTTP/1.1 the client may keep the connection for its next
// request.
std::string okJson(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

httpRequest get(std::string url, std::vector<httpHeader> headers = {}) {
  return httpRequest{"GET", std::move(url), std::move(headers), std::nullopt};
}

TEST(httpRequestBytes, onlyTheGivenHeadersPlusHostAndLength) {
  scriptedServer server([](int fd, scriptedServer& s) {
    // Keeps answering on the same connection until the client leaves.
    while (!s.answerEach(fd, okJson("{}")).empty()) {
    }
  });
  auto transport = newHttpTransport();
  std::string host = "127.0.0.1:" + std::to_string(server.port());

  std::vector<httpHeader> headers = {{"User-Agent", "Tarnwick/3"}, {"Accept", "application/json"}};
  auto got = transport->exchange(context::background(), get(server.url("/v1/me?x=1#frag"), headers), 1024);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  auto posted = transport->exchange(
      context::background(),
      httpRequest{"POST", server.url("/v1/run"), {{"Content-Type", "application/json"}}, std::string("{}")}, 1024);
  ASSERT_TRUE(posted.has_value()) << posted.error().message;

  // Compares every byte sent: Host comes first, then the given headers in their order, then
  // Content-Length if there is a body. The query stays in the request line and the fragment is
  // left out. A header the transport added by itself would fail here.
  EXPECT_EQ(server.requests(),
            (std::vector<std::string>{
                "GET /v1/me?x=1 HTTP/1.1\r\nHost: " + host +
                    "\r\nUser-Agent: Tarnwick/3\r\nAccept: application/json\r\n\r\n",
                "POST /v1/run HTTP/1.1\r\nHost: " + host +
                    "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
            }));
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "{}");
}

TEST(httpRequestBytes, refusesALineBreakInAHeaderBeforeSendingAnything) {
  scriptedServer server([](int fd, scriptedServer& s) { s.answerEach(fd, okJson("{}")); });
  auto result = newHttpTransport()->exchange(
      context::background(), get(server.url("/v1/me"), {{"Authorization", "Bearer a\r\nX-Evil: 1"}}), 1024);
  ASSERT_FALSE(result.has_value());
  // The message names the header but leaves out its value, which here contains a token.
  EXPECT_EQ(result.error().message,
            "Get \"" + server.url("/v1/me") + "\": invalid header field value for \"Authorization\"");
  EXPECT_EQ(result.error().message.find("Evil"), std::string::npos);
  // The header is checked before dialling, so the server doesn't even see a connection.
  EXPECT_EQ(server.connections(), 0);
}

TEST(httpResponseBody, readThroughTheLimit) {
  struct bodyCase {
    const char* name;
    std::string response;
    std::size_t limit;
    std::string body;
    std::string bodyError;  // "" when the body ended cleanly or was cut at the limit
  };
  std::string big(3 * 1024 * 1024, 'b');
  // A body cut at the limit isn't reported as an error. The limits count decoded bytes: the chunks
  // of 3 and 4 bytes join to the 7 of {"a":2}. 2097152 is 2 MiB, less than the 3 MiB on offer.
  std::vector<bodyCase> cases = {
      {"whole body under the limit", okJson("{\"a\":1}"), 100, "{\"a\":1}", ""},
      {"cut at the limit", okJson(std::string(100, 'x')), 10, std::string(10, 'x'), ""},
      {"three MiB cut at two", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
       2097152, std::string(2097152, 'b'), ""},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n{\"a\r\n4\r\n\":2}\r\n0\r\n\r\n", 100,
       "{\"a\":2}", ""},
      {"ended by close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"c\":3}", 100, "{\"c\":3}", ""},
      {"shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"cut\":", 1000, "{\"cut\":",
       "unexpected EOF"},
      {"error status keeps its body", "HTTP/1.1 500 Oops\r\nContent-Length: 6\r\n\r\n<html>", 100, "<html>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler returns after one answer, which closes the connection. That close ends the body
    // without a length, and is the unexpected EOF for the one that promised 100 bytes.
    scriptedServer server([&](int fd, scriptedServer& s) { s.answerEach(fd, c.response); });
    auto url = server.url("/v1/me");
    auto result = newHttpTransport()->exchange(context::background(), get(url), c.limit);
    // Once the head has arrived the exchange succeeds, even if the body breaks off; the failure
    // goes into bodyError and the bytes received are kept.
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->body.size(), c.body.size());
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print 2 MiB of text; the size check
    // above gives the useful hint.
    EXPECT_TRUE(result->body == c.body);
    ASSERT_EQ(result->bodyError.has_value(), !c.bodyError.empty());
    if (result->bodyError) {
      EXPECT_EQ(result->bodyError->message, "Get \"" + url + "\": " + c.bodyError);
    }
  }
}

TEST(httpRedirects, areReturnedNotFollowed) {
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    // Location points back to this server, so a redirect that was followed would turn up in its
    // list as a request for /elsewhere.
    scriptedServer server([&](int fd, scriptedServer& s) {
      while (!s.answerEach(fd, "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + s.url("/elsewhere") +
                                   "\r\nSet-Cookie: a=b\r\nContent-Length: 2\r\n\r\n{}")
                  .empty()) {
      }
    });
    auto transport = newHttpTransport();
    auto first = transport->exchange(context::background(), get(server.url("/v1/me")), 100);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ(first->status, status);
    // No cookie comes back on the next request either.
    ASSERT_TRUE(transport->exchange(context::background(), get(server.url("/v1/me")), 100).has_value());
    auto seen = server.requests();
    // Two exchanges must give exactly two requests.
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& request : seen) {
      EXPECT_EQ(request.rfind("GET /v1/me ", 0), 0u) << request;
      EXPECT_EQ(request.find("Cookie"), std::string::npos) << request;
    }
  }
}

TEST(httpConnections, keptOpenAndRetriedOnceWhenTheServerClosedThemIdle) {
  // The first connection answers twice, then the server drops it while idle.
  scriptedServer server([](int fd, scriptedServer& s) {
    if (s.connections() == 1) {
      s.answerEach(fd, okJson("{\"n\":1}"));
      s.answerEach(fd, okJson("{\"n\":2}"));
      // Returning closes the connection while the client still holds it for reuse.
      return;
    }
    while (!s.answerEach(fd, okJson("{\"n\":3}")).empty()) {
    }
  });
  auto transport = newHttpTransport();
  std::vector<std::string> bodies;
  // The first two requests share a connection. The third finds it closed and must succeed on a new
  // one without the caller noticing.
  for (int i = 0; i < 3; ++i) {
    auto result = transport->exchange(context::background(), get(server.url("/v1/me")), 100);
    ASSERT_TRUE(result.has_value()) << i << ": " << result.error().message;
    bodies.push_back(result->body);
    // Without the pause the third request could be sent before the close arrives, which is a
    // different case.
    if (i == 1) std::this_thread::sleep_for(20ms);  // let the close arrive
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"{\"n\":1}", "{\"n\":2}", "{\"n\":3}"}));
  // Two connections and three requests show that the third request reached the server once.
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(server.requests().size(), 3u);
}

// The second request of a kept connection, when the server ends that
// connection while idle or as the request arrives: it goes on a fresh
// connection unless the server may have acted on it, or has begun to answer.
TEST(httpConnections, aRequestThatMeetsTheServersCloseGoesOnceMoreOnlyWhenItMay) {
  // What the server does to the kept connection after its first answer: close it unused, read the
  // second request and close, or send part of an answer and close.
  enum class afterFirst { closesIdle, readsAndCloses, beginsAnswerAndCloses };
  struct closeCase {
    const char* name;
    const char* method;
    // Set by the caller to say that a repeat does no harm. It allows a POST the second attempt
    // that a GET gets anyway.
    bool idempotent;
    afterFirst server;
    std::string cause;  // "" when the second request is answered
    int secondSent;     // times the server got it
    int connections;
  };
  // Where a request is sent twice, the server reads it once on the old connection and once on the
  // new, giving 2 and 2. After an idle close it is read on the new one alone, giving 1 and 2.
  const std::vector<closeCase> cases = {
      {"a POST after an idle close goes on a fresh connection", "POST", false, afterFirst::closesIdle, "", 1, 2},
      {"a POST the server read is not sent twice", "POST", false, afterFirst::readsAndCloses, "EOF", 1, 1},
      {"an idempotent POST the server read goes once more", "POST", true, afterFirst::readsAndCloses, "", 2, 2},
      {"a GET the server read goes once more", "GET", false, afterFirst::readsAndCloses, "", 2, 2},
      {"a GET whose answer had begun is not sent again", "GET", false, afterFirst::beginsAnswerAndCloses,
       "unexpected EOF", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scriptedServer server([&](int fd, scriptedServer& s) {
      // A connection after the first can only be the fresh one for the second request, and is
      // served normally.
      if (s.connections() > 1) {
        while (!s.answerEach(fd, okJson("{\"n\":2}")).empty()) {
        }
        return;
      }
      s.answerEach(fd, okJson("{\"n\":1}"));
      if (c.server == afterFirst::closesIdle) return;
      // Reads the request in full, so the server could have acted on it although no answer
      // follows.
      s.record(readRequest(fd));
      // Half a head is enough to rule out a repeat, even for a GET.
      if (c.server == afterFirst::beginsAnswerAndCloses) sendAll(fd, "HTTP/1.1 200 OK\r\nContent-");
    });
    auto transport = newHttpTransport();
    auto first = transport->exchange(context::background(), get(server.url("/v1/me")), 100);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    std::this_thread::sleep_for(20ms);  // an idle close arrives

    std::string url = server.url("/v1/second");
    std::optional<std::string> body;
    if (std::string_view(c.method) == "POST") body = "{}";
    auto second = transport->exchange(context::background(), httpRequest{c.method, url, {}, body, c.idempotent}, 100);
    if (c.cause.empty()) {
      ASSERT_TRUE(second.has_value()) << second.error().message;
      EXPECT_EQ(second->body, "{\"n\":2}");
    } else {
      ASSERT_FALSE(second.has_value());
      EXPECT_EQ(second.error().message, std::string(c.method == std::string_view("GET") ? "Get" : "Post") + " \"" +
                                            url + "\": " + c.cause);
    }
    int sent = 0;
    // The comparison adds 1 for a match. The first request went to /v1/me and isn't counted.
    for (const auto& request : server.requests()) sent += request.find(" /v1/second ") != std::string::npos;
    EXPECT_EQ(sent, c.secondSent);
    EXPECT_EQ(server.connections(), c.connections);
  }
}

// The second attempt is reserved for reused connections. Here a GET, which could be repeated on a
// kept connection, fails with EOF after one try.
TEST(httpConnections, aFreshConnectionClosedWithoutAnswerIsNotRetried) {
  scriptedServer server([](int fd, scriptedServer& s) { s.record(readRequest(fd)); });
  auto url = server.url("/v1/me");
  auto result = newHttpTransport()->exchange(context::background(), get(url), 100);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "Get \"" + url + "\": EOF");
  EXPECT_EQ(server.connections(), 1);
}

TEST(httpFailures, transportCausesInTheirOwnWords) {
  int port = 0;
  {
    // Exists to obtain a port number. At the end of the block the listener is closed, so a
    // connection to that port is refused.
    scriptedServer closed([](int, scriptedServer&) {});
    port = closed.port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/me";
  auto refused = newHttpTransport()->exchange(context::background(), get(url), 100);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "Get \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");

  // The scheme is checked before any connection is made.
  auto post = newHttpTransport()->exchange(context::background(),
                                           httpRequest{"POST", "ftp://127.0.0.1/x", {}, std::string("{}")}, 100);
  ASSERT_FALSE(post.has_value());
  EXPECT_EQ(post.error().message, "Post \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
}

// After the proxy's CONNECT, TLS runs with the origin through it: its
// failures name the proxy as the proxy's own refusals do, whose words are
// shown and never obeyed.
TEST(httpFailures, throughAProxyTheErrorsNameIt) {
  struct row {
    std::string proxyAnswer, after;
  };
  // The first proxy agrees to the tunnel and then ends it, so the TLS handshake fails. The second
  // refuses, and its reason is made fit to show: U+202E, which reverses text direction, becomes an
  // escape, and the invalid byte ff becomes the replacement character.
  for (const auto& [answer, after] : std::vector<row>{
           {"HTTP/1.1 200 Connection established\r\n\r\n", "tls: unexpected EOF"},
           {"HTTP/1.1 403 Forbidden \xe2\x80\xae\xff\r\n\r\n", "CONNECT origin.test:443: 403 Forbidden \\u202e\xEF\xBF\xBD"},
       }) {
    scriptedServer proxy([&](int fd, scriptedServer& s) {
      if (s.answerEach(fd, answer).empty()) return;
      ::shutdown(fd, SHUT_WR);
      // The half close above gives the client a clean end of data. Reading on until it hangs up
      // matters too: closing with unread bytes can reset the connection, and the client would then
      // report a different error.
      awaitClose(fd);
    });
    std::string shown = "proxy 127.0.0.1:" + std::to_string(proxy.port());
    proxySettings settings{proxyVariable{"https_proxy", "http://127.0.0.1:" + std::to_string(proxy.port())}, {}, {}};
    auto got = newHttpTransport(settings)->exchange(context::background(), get("https://origin.test/v1/me"), 100);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "Get \"https://origin.test/v1/me\": " + shown + ": " + after);
  }
}

TEST(httpFailures, deadlineAndInterruptEndTheExchangeAndKeepTheirFlags) {
  // Answers nothing, or only the head of a response, and waits for the client to give up.
  scriptedServer silent([](int fd, scriptedServer& s) {
    s.record(readRequest(fd));
    awaitClose(fd);
  });
  scriptedServer headOnly([](int fd, scriptedServer& s) {
    s.record(readRequest(fd));
    // Promises 10 bytes and sends 4, so the client has a complete head and waits for a body that
    // doesn't come.
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"a\"");
    awaitClose(fd);
  });
  auto deadline = [] { return context::background().withTimeout(150ms); };
  // Cancelled before it is handed over, so the exchange starts with a context that has already
  // ended.
  auto interrupted = [] {
    auto ctx = context::background().withCancel();
    ctx.cancel(interruptCause());
    return ctx;
  };

  auto start = std::chrono::steady_clock::now();
  auto late = newHttpTransport()->exchange(deadline(), get(silent.url("/v1/me")), 100);
  // Well below the 5 s after which the server would hang up, so the deadline must have ended the
  // wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message, "Get \"" + silent.url("/v1/me") + "\": context deadline exceeded");
  EXPECT_TRUE(late.error().deadlineExceeded);

  auto stopped = newHttpTransport()->exchange(interrupted(), get(silent.url("/v1/me")), 100);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message, "Get \"" + silent.url("/v1/me") + "\": interrupt signal received");
  EXPECT_TRUE(stopped.error().cancelled);

  // Same deadline, but the head is already in: the status and partial body are returned and the
  // timeout is reported in bodyError.
  auto partial = newHttpTransport()->exchange(deadline(), get(headOnly.url("/v1/me")), 100);
  ASSERT_TRUE(partial.has_value()) << partial.error().message;
  EXPECT_EQ(partial->status, 200);
  EXPECT_EQ(partial->body, "{\"a\"");
  ASSERT_TRUE(partial->bodyError.has_value());
  EXPECT_TRUE(partial->bodyError->deadlineExceeded);
}

TEST(httpFailures, anInterruptDuringTheWaitAbortsIt) {
  scriptedServer silent([](int fd, scriptedServer& s) {
    s.record(readRequest(fd));
    awaitClose(fd);
  });
  auto ctx = context::background().withCancel();
  // The test doesn't run the event loop itself; it relies on the loop being driven while the
  // exchange waits. By 50 ms the request is normally under way.
  boost::asio::steady_timer later(eventLoop(), 50ms);
  later.async_wait([&](const boost::system::error_code& ec) {
    // A timer that is cancelled calls back with an error code, and must then leave the context
    // alone.
    if (!ec) ctx.cancel(interruptCause());
  });
  auto result = newHttpTransport()->exchange(ctx, get(silent.url("/v1/me")), 100);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().cancelled);
  EXPECT_EQ(result.error().message, "Get \"" + silent.url("/v1/me") + "\": interrupt signal received");
}

}  // namespace
}  // namespace tw::platform
