#include "platform/net/local_listener.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "platform/net/local_connection.h"
#include "platform/os/event_loop.h"

namespace tw::platform {

using core::context, core::result;

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

tcp::endpoint at(const char* address, std::uint16_t port) { return {asio::ip::make_address(address), port}; }

// A port that nothing listens on now.
std::uint16_t freePort() {
  tcp::acceptor probe(eventLoop(), at("127.0.0.1", 0));
  return probe.local_endpoint().port();
}

std::unique_ptr<localListener> listenOnFreePort() {
  auto opened = localListener::open(freePort());
  if (!opened) ADD_FAILURE() << opened.error().message;
  return opened ? std::move(*opened) : nullptr;
}

// The next connection that `listener` takes, waited for at most ten seconds.
std::optional<result<localConnection>> nextConnection(localListener& listener) {
  std::optional<result<localConnection>> taken;
  listener.accept([&](result<localConnection> got) { taken.emplace(std::move(got)); });
  (void)runUntil(context::background().withTimeout(10s), [&] { return taken.has_value(); }, [&] { listener.cancel(); });
  return taken;
}

// Lets the loop run what is due, then stops waiting.
void settle() {
  (void)runUntil(context::background().withTimeout(200ms), [] { return false; }, [] {});
}

TEST(localListener, takesConnectionsToTheLoopbackAddressOnly) {
  auto listener = listenOnFreePort();
  ASSERT_TRUE(listener);
  tcp::socket elsewhere(eventLoop());
  error_code refused;
  // Another address of the loopback network, which a socket bound to every
  // address would answer.
  elsewhere.connect(at("127.0.0.2", listener->port()), refused);
  EXPECT_EQ(refused, asio::error::connection_refused);

  tcp::socket client(eventLoop());
  client.connect(at("127.0.0.1", listener->port()));
  auto taken = nextConnection(*listener);
  ASSERT_TRUE(taken && *taken) << (taken ? (*taken).error().message : "no connection");
  EXPECT_EQ((*taken)->socket.local_endpoint(), at("127.0.0.1", listener->port()));
  EXPECT_EQ((*taken)->socket.remote_endpoint(), client.local_endpoint());
}

TEST(localListener, handsOnANonBlockingSocketThatCarriesBytesBothWays) {
  auto listener = listenOnFreePort();
  ASSERT_TRUE(listener);
  tcp::socket client(eventLoop());
  client.connect(at("127.0.0.1", listener->port()));
  auto taken = nextConnection(*listener);
  ASSERT_TRUE(taken && *taken);
  tcp::socket& server = (*taken)->socket;

  // Asked not to block, a read of nothing yet says so instead of waiting.
  ASSERT_TRUE(server.non_blocking());
  char block[16];
  error_code ec;
  EXPECT_EQ(server.receive(asio::buffer(block), 0, ec), 0u);
  EXPECT_EQ(ec, asio::error::would_block);

  asio::write(client, asio::buffer(std::string("to the machine")));
  bool readable = false;
  server.async_wait(tcp::socket::wait_read, [&](const error_code&) { readable = true; });
  (void)runUntil(context::background().withTimeout(10s), [&] { return readable; }, [] {});
  std::size_t n = server.receive(asio::buffer(block), 0, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(std::string(block, n), "to the machine");

  asio::write(server, asio::buffer(std::string("back")));
  n = asio::read(client, asio::buffer(block, 4));
  EXPECT_EQ(std::string(block, n), "back");
}

TEST(localListener, aPortThatAnotherSocketHoldsFailsNamingIt) {
  auto first = listenOnFreePort();
  ASSERT_TRUE(first);
  auto second = localListener::open(first->port());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message,
            "listen tcp 127.0.0.1:" + std::to_string(first->port()) + ": bind: address already in use");
  EXPECT_EQ(second.error().systemErrno, EADDRINUSE);
}

// A socket that asks to share the address is refused the port as well: on
// Windows such a socket would otherwise take the port and its connections
// from a listener that did not ask for it alone. (Windows refuses it with
// "access denied", Linux with "address in use".)
TEST(localListener, aSocketAskingToShareThePortCannotTakeIt) {
  auto listener = listenOnFreePort();
  ASSERT_TRUE(listener);
  tcp::acceptor intruder(eventLoop());
  intruder.open(tcp::v4());
  intruder.set_option(tcp::acceptor::reuse_address(true));
  error_code ec;
  intruder.bind(at("127.0.0.1", listener->port()), ec);
  EXPECT_TRUE(ec == asio::error::address_in_use || ec == asio::error::access_denied) << ec.message();
}

TEST(localListener, aCancelledWaitCallsNoHandlerAndTheNextWaitTakesTheConnection) {
  auto listener = listenOnFreePort();
  ASSERT_TRUE(listener);
  bool called = false;
  listener->accept([&](result<localConnection>) { called = true; });
  listener->cancel();
  settle();
  EXPECT_FALSE(called);

  tcp::socket client(eventLoop());
  client.connect(at("127.0.0.1", listener->port()));
  auto taken = nextConnection(*listener);
  EXPECT_TRUE(taken && *taken);
}

TEST(localListener, goesWithAWaitUnderWayWithoutCallingItsHandler) {
  auto listener = listenOnFreePort();
  ASSERT_TRUE(listener);
  std::uint16_t port = listener->port();
  bool called = false;
  listener->accept([&](result<localConnection>) { called = true; });
  listener.reset();
  settle();
  EXPECT_FALSE(called);
  // The port is free again.
  auto again = localListener::open(port);
  EXPECT_TRUE(again) << again.error().message;
}

}  // namespace
}  // namespace tw::platform
