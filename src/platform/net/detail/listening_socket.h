// The socket beneath a localListener: the part of listening that differs
// between systems, which is how the socket is opened and how a connection
// is taken from it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace tw::platform::detail {

// Room for the connections a browser opens at once, and more.
inline constexpr int listenBacklog = 128;

class listeningSocket {
 public:
  listeningSocket();
  listeningSocket(const listeningSocket&) = delete;
  listeningSocket& operator=(const listeningSocket&) = delete;

  // Why listening failed: the step ("socket", "bind", "listen") and the
  // system's code.
  struct failure {
    std::string_view step;
    boost::system::error_code ec;
  };
  // Listens on 127.0.0.1:port, on no other address, and on a port that no
  // other socket listens on: a second listener on it fails at bind, in this
  // program or another.
  std::optional<failure> listen(std::uint16_t port);

  // Calls `taken` on the event loop with the next connection, which no
  // program started later inherits, or with the code of the wait or take
  // that failed (operation_aborted once cancelled; would_block or
  // connection_aborted when the connection went before it was taken). Never
  // called once this is gone. One wait at a time.
  using takenHandler = std::function<void(const boost::system::error_code&, boost::asio::ip::tcp::socket)>;
  void takeNext(takenHandler taken);

  // Ends a wait under way; its handler gets operation_aborted.
  void cancel();

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace tw::platform::detail
