// A connection that a localListener took, for the rooms of the platform
// floor that carry it: its socket, non-blocking, on the event loop.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace tw::platform {

struct localConnection {
  boost::asio::ip::tcp::socket socket;
};

}  // namespace tw::platform
