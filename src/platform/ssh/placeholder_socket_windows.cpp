#include "platform/ssh/detail/ssh_transport.h"

#include <winsock2.h>

namespace tw::platform::detail {

// A socket that is never connected, as libssh2 takes only a Winsock socket
// (it asks the socket's error state and sets it non-blocking). Winsock has
// been started by then: the session runs over the tunnel's own socket.
placeholderSocket::placeholderSocket()
    : socket_(WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT)) {}

placeholderSocket::~placeholderSocket() {
  if (valid()) closesocket(socket_);
}

bool placeholderSocket::valid() const { return socket_ != INVALID_SOCKET; }

}  // namespace tw::platform::detail
