// The socket's TCP statistics came with Windows 10 1703 (NTDDI_WIN10_RS2),
// after the Windows 10 that the program targets: their declarations are asked
// for here, and the call says at run time whether the system has them.
#define NTDDI_VERSION 0x0A000003

#include "platform/net/detail/socket_system.h"

#include <cerrno>
#include <string_view>

#include <winsock2.h>
#include <windows.h>
#include <mstcpip.h>

#include "core/system_error.h"
#include "platform/os/windows_error.h"

namespace tw::platform::detail {

namespace {

struct knownCode {
  int code;
  int errnoValue;            // the errno value of the same failure, 0 when there is none
  std::string_view words{};  // for one without: the words that Linux gives it
};

// Winsock's codes, and the system's codes that overlapped socket calls
// complete with, as the errno values of the same failures, so that a message
// reads the same on both systems ("dial tcp 127.0.0.1:8080: connect:
// connection refused"). Name lookup's codes read as Asio words them on Linux.
const knownCode knownCodes[] = {
    {WSAEINTR, EINTR},
    {WSAEBADF, EBADF},
    {WSAEACCES, EACCES},
    {WSAEFAULT, EFAULT},
    {WSAEINVAL, EINVAL},
    {WSAEMFILE, EMFILE},
    {WSAEWOULDBLOCK, EWOULDBLOCK},
    {WSAEINPROGRESS, EINPROGRESS},
    {WSAEALREADY, EALREADY},
    {WSAENOTSOCK, ENOTSOCK},
    {WSAEDESTADDRREQ, EDESTADDRREQ},
    {WSAEMSGSIZE, EMSGSIZE},
    {WSAEPROTOTYPE, EPROTOTYPE},
    {WSAENOPROTOOPT, ENOPROTOOPT},
    {WSAEPROTONOSUPPORT, EPROTONOSUPPORT},
    {WSAESOCKTNOSUPPORT, 0, "socket type not supported"},
    {WSAEOPNOTSUPP, EOPNOTSUPP},
    {WSAEPFNOSUPPORT, 0, "protocol family not supported"},
    {WSAEAFNOSUPPORT, EAFNOSUPPORT},
    {WSAEADDRINUSE, EADDRINUSE},
    {WSAEADDRNOTAVAIL, EADDRNOTAVAIL},
    {WSAENETDOWN, ENETDOWN},
    {WSAENETUNREACH, ENETUNREACH},
    {WSAENETRESET, ENETRESET},
    {WSAECONNABORTED, ECONNABORTED},
    {WSAECONNRESET, ECONNRESET},
    {WSAENOBUFS, ENOBUFS},
    {WSAEISCONN, EISCONN},
    {WSAENOTCONN, ENOTCONN},
    {WSAESHUTDOWN, 0, "cannot send after transport endpoint shutdown"},
    {WSAETIMEDOUT, ETIMEDOUT},
    {WSAECONNREFUSED, ECONNREFUSED},
    {WSAEHOSTDOWN, 0, "host is down"},
    {WSAEHOSTUNREACH, EHOSTUNREACH},
    {WSAHOST_NOT_FOUND, 0, "host not found (authoritative)"},
    {WSATRY_AGAIN, 0, "host not found (non-authoritative), try again later"},
    {WSANO_RECOVERY, 0, "a non-recoverable error occurred during database lookup"},
    {WSANO_DATA, 0, "the query is valid, but it does not have associated data"},
    {WSATYPE_NOT_FOUND, 0, "service not found"},
    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
    {ERROR_OUTOFMEMORY, ENOMEM},
    {ERROR_OPERATION_ABORTED, ECANCELED},
    {ERROR_NETNAME_DELETED, ECONNRESET},
    {ERROR_BROKEN_PIPE, EPIPE},
    {ERROR_SEM_TIMEOUT, ETIMEDOUT},
    {ERROR_CONNECTION_REFUSED, ECONNREFUSED},
    {ERROR_PORT_UNREACHABLE, ECONNREFUSED},
    {ERROR_NETWORK_UNREACHABLE, ENETUNREACH},
    {ERROR_HOST_UNREACHABLE, EHOSTUNREACH},
    {ERROR_CONNECTION_ABORTED, ECONNABORTED},
};

}  // namespace

socketFailure describeSocketError(int code) {
  for (const knownCode& known : knownCodes) {
    if (known.code != code) continue;
    if (known.errnoValue != 0) return {known.errnoValue, core::systemReason(known.errnoValue)};
    return {0, std::string(known.words)};
  }
  return {0, windowsReason(static_cast<unsigned long>(code))};
}

// The bytes that the peer has acknowledged: of all the bytes sent, those sent
// again do not count, nor do those still unacknowledged. (The counts follow
// the extended TCP statistics, where the bytes sent include those resent.)
// The figure needs Windows 10 1703 or later.
std::optional<std::uint64_t> sendProgress(boost::asio::ip::tcp::socket& socket) {
  DWORD version = 0;
  TCP_INFO_v0 info{};
  DWORD written = 0;
  if (WSAIoctl(socket.native_handle(), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &written, nullptr,
               nullptr) != 0 ||
      written < sizeof info)
    return std::nullopt;
  return info.BytesOut - info.BytesRetrans - info.BytesInFlight;
}

}  // namespace tw::platform::detail
