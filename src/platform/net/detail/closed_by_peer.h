// How a read or a write learns that the peer has closed the connection.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>

namespace tw::platform::detail {

// The peer closed the connection in order, reset it, or cut its TLS session
// without the closing message. On a kept connection that has carried nothing
// since, this is the server that dropped it while idle. (Windows reports a
// write into a connection that the peer has reset as aborted.)
inline bool closedByPeer(const boost::system::error_code& ec) {
  namespace asio = boost::asio;
  return ec == boost::beast::http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted || ec == asio::ssl::error::stream_truncated;
}

}  // namespace tw::platform::detail
