// What the network room asks of the system's sockets beyond what Asio gives
// alike everywhere: the words for a failure, and how far a peer has taken
// what was sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace tw::platform::detail {

// A socket call's failure as the program reports it everywhere: the reason
// in the words that Linux uses, in lower case ("connection refused",
// "address already in use"), and the errno value that stands for it (0 when
// none does).
struct socketFailure {
  int errnoValue = 0;
  std::string reason;
};
// `code` is the system's own code of a failed socket call, as Asio's system
// category carries it: an errno value on Linux, a Winsock or system error
// code on Windows.
socketFailure describeSocketError(int code);

// A figure that stays the same while the peer acknowledges none of the bytes
// sent on `socket` and no more are queued, and changes otherwise; nothing
// when the system cannot say.
std::optional<std::uint64_t> sendProgress(boost::asio::ip::tcp::socket& socket);

}  // namespace tw::platform::detail
