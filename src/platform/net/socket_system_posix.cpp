#include "platform/net/detail/socket_system.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include "core/system_error.h"

namespace tw::platform::detail {

socketFailure describeSocketError(int code) { return {code, core::systemReason(code)}; }

// The bytes written that the peer has not yet acknowledged, sent or not.
std::optional<std::uint64_t> sendProgress(boost::asio::ip::tcp::socket& socket) {
  int queued = 0;
  if (::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(queued);
}

}  // namespace tw::platform::detail
