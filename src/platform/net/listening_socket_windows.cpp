#include "platform/net/detail/listening_socket.h"

#include <winsock2.h>
#include <windows.h>

namespace tw::platform::detail {

using boost::system::error_code;
using tcp = boost::asio::ip::tcp;

namespace {

error_code lastSocketError() { return error_code(WSAGetLastError(), boost::system::system_category()); }

// Sockets are inheritable handles on Windows: a program started with
// inheritance while this one listens would hold the port and the
// connections open after this program has closed them. (The program's own
// helpers inherit only the handles they are given; a library's might not.)
void keepFromChildren(SOCKET socket) {
  (void)SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

// SO_REUSEADDR, which on Linux only frees a port that a closed connection
// holds, lets any socket on Windows bind a port that another listens on and
// take its connections: this one asks for the port alone instead, so that a
// program that comes later fails at bind as on Linux. The cost: a port whose
// connections of an earlier run are still winding down may be refused until
// they have gone.
std::optional<listeningSocket::failure> listeningSocket::listen(std::uint16_t port) {
  error_code ec;
  acceptor_.open(tcp::v4(), ec);
  if (ec) return failure{"socket", ec};
  keepFromChildren(acceptor_.native_handle());
  BOOL on = TRUE;
  if (::setsockopt(acceptor_.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0)
    return failure{"socket", lastSocketError()};
  acceptor_.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), ec);
  if (ec) return failure{"bind", ec};
  acceptor_.listen(listenBacklog, ec);
  if (ec) return failure{"listen", ec};
  return std::nullopt;
}

// Windows has no readiness wait on a listening socket that the event loop
// could use; the loop takes the connection itself.
void listeningSocket::takeNext(takenHandler taken) {
  acceptor_.async_accept([taken = std::move(taken), alive = std::weak_ptr<int>(alive_)](const error_code& ec,
                                                                                       tcp::socket socket) {
    if (alive.expired()) return;
    if (!ec) keepFromChildren(socket.native_handle());
    taken(ec, std::move(socket));
  });
}

}  // namespace tw::platform::detail
