/*
 * Takes loopback TCP connections one at a time and hands each to a callback on the event loop. An
 * accept waits on the listening socket and sorts the outcome: it waits again, waits after a pause,
 * or calls the handler with a connection or an error. Both kinds of wait carry a weak reference to
 * a token that the listener's state owns, so a callback that runs after the state is gone returns
 * before touching it.
 */
#include "platform/net/local_listener.h"

#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/errc.hpp>

#include "platform/net/detail/connections.h"
#include "platform/net/detail/listening_socket.h"
#include "platform/net/detail/socket_system.h"
#include "platform/net/local_connection.h"
#include "platform/os/event_loop.h"

namespace tw::platform {

using core::error, core::fail, core::result;
using detail::listeningSocket;
using boost::system::error_code;
namespace errc = boost::system::errc;

namespace {

// Out of descriptors or memory, a waiting connection stays waiting and the
// socket stays readable: the next try comes after this pause, not at once.
constexpr auto scarcityPause = std::chrono::milliseconds(100);

error listenFailure(std::uint16_t port, std::string_view step, const error_code& ec) {
  return error::system("listen tcp 127.0.0.1:" + std::to_string(port) + ": " + std::string(step) + ": " +
                           detail::causeText(ec),
                       detail::describeSocketError(ec.value()).errnoValue);
}

// Compared as portable conditions, so that each system's own code matches by meaning: EMFILE, for
// one, equals too_many_files_open.
bool scarce(const error_code& ec) {
  return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
         ec == errc::no_buffer_space || ec == errc::not_enough_memory;
}

// Another taker got there first, or the client gave up before it was
// taken: the next connection is waited for.
bool passing(const error_code& ec) {
  return ec == errc::operation_would_block || ec == errc::resource_unavailable_try_again ||
         ec == errc::connection_aborted || ec == errc::interrupted;
}

}  // namespace

// The acceptor holds no socket until listen() gives it one, so listen() has to succeed before
// takeNext().
detail::listeningSocket::listeningSocket() : acceptor_(eventLoop()) {}

// A pending wait then completes with operation_aborted, which await() drops without calling the
// handler.
void detail::listeningSocket::cancel() {
  error_code ignored;
  acceptor_.cancel(ignored);
}

struct localListener::impl {
  explicit impl(std::uint16_t p) : port(p) {}

  ~impl() { pause.cancel(); }

  listeningSocket socket;
  std::uint16_t port;
  boost::asio::steady_timer pause{eventLoop()};
  // Expired means that the state, and with it `this`, is gone: handlers test it before they use a
  // member.
  std::shared_ptr<int> alive = std::make_shared<int>(0);

  void await(acceptDone accepted) {
    socket.takeNext([this, accepted = std::move(accepted), alive = std::weak_ptr<int>(alive)](
                        const error_code& ec, boost::asio::ip::tcp::socket taken) mutable {
      if (alive.expired() || ec == boost::asio::error::operation_aborted) return;
      // The handler moves on to the next wait, so the caller hears nothing of this one.
      if (passing(ec)) return await(std::move(accepted));
      if (scarce(ec)) return awaitLater(std::move(accepted));
      if (ec) return accepted(fail(listenFailure(port, "accept", ec)));
      error_code unblocked;
      taken.non_blocking(true, unblocked);
      if (unblocked) return accepted(fail(listenFailure(port, "accept", unblocked)));
      accepted(localConnection{std::move(taken)});
    });
  }

  void awaitLater(acceptDone accepted) {
    pause.expires_after(scarcityPause);
    pause.async_wait([this, accepted = std::move(accepted), alive = std::weak_ptr<int>(alive)](
                         const error_code& ec) mutable {
      // A cancelled pause arrives here with ec set and ends the accept silently, as a cancelled
      // socket wait does.
      if (alive.expired() || ec) return;
      await(std::move(accepted));
    });
  }
};

result<std::unique_ptr<localListener>> localListener::open(std::uint16_t port) {
  auto state = std::make_unique<impl>(port);
  if (auto failed = state->socket.listen(port)) return fail(listenFailure(port, failed->step, failed->ec));
  return std::make_unique<localListener>(std::move(state));
}

localListener::localListener(std::unique_ptr<impl> i) : impl_(std::move(i)) {}
localListener::~localListener() = default;

void localListener::cancel() {
  // An accept under way waits on either the timer or the socket, so both are cancelled.
  impl_->pause.cancel();
  impl_->socket.cancel();
}

std::uint16_t localListener::port() const { return impl_->port; }

void localListener::accept(acceptDone accepted) { impl_->await(std::move(accepted)); }

}  // namespace tw::platform
