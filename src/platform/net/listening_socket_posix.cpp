#include "platform/net/detail/listening_socket.h"

#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/os/event_loop.h"
#include "platform/os/files.h"

namespace tw::platform::detail {

using boost::system::error_code;
using tcp = boost::asio::ip::tcp;

namespace {

error_code lastError() { return error_code(errno, boost::system::system_category()); }

}  // namespace

// The socket is made and taken from with the system's calls, so that it and
// each connection are closed on execution of other programs from the start:
// Asio's own calls would leave them open for a moment in between.
std::optional<listeningSocket::failure> listeningSocket::listen(std::uint16_t port) {
  fileDescriptor s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.valid()) return failure{"socket", lastError()};
  // A port that the last run left in TIME_WAIT is free again; one that
  // another socket listens on still is not.
  int on = 1;
  (void)::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return failure{"bind", lastError()};
  if (::listen(s.get(), listenBacklog) != 0) return failure{"listen", lastError()};
  error_code ec;
  acceptor_.assign(tcp::v4(), s.get(), ec);
  if (ec) return failure{"watch", ec};
  (void)s.release();  // the acceptor's now
  return std::nullopt;
}

void listeningSocket::takeNext(takenHandler taken) {
  acceptor_.async_wait(tcp::acceptor::wait_read, [this, taken = std::move(taken), alive = std::weak_ptr<int>(alive_)](
                                                     const error_code& ec) {
    if (alive.expired()) return;
    tcp::socket socket(eventLoop());
    if (ec) return taken(ec, std::move(socket));
    fileDescriptor fd(::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.valid()) return taken(lastError(), std::move(socket));
    error_code assigned;
    socket.assign(tcp::v4(), fd.get(), assigned);
    if (!assigned) (void)fd.release();  // the socket's now
    taken(assigned, std::move(socket));
  });
}

}  // namespace tw::platform::detail
