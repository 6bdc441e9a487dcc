// A listening TCP socket on this computer's loopback, for connections that
// the program carries elsewhere: it takes them one at a time on the event loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/error.h"

namespace tw::platform {

// The connection taken, as platform/net/local_connection.h gives it to the
// rooms of the platform floor.
struct localConnection;

class localListener {
 public:
  // Listens on 127.0.0.1:port. A port that another socket holds fails at
  // once, naming it: "listen tcp 127.0.0.1:8888: bind: address already in use".
  static core::result<std::unique_ptr<localListener>> open(std::uint16_t port);

  // Calls `accepted` on the event loop with the next connection, non-blocking
  // and now the caller's, or with why accepting failed. One wait at a time;
  // a handler may ask for the next one. Out of descriptors, the wait goes on
  // after a short pause rather than failing or spinning.
  using acceptDone = std::function<void(core::result<localConnection>)>;
  void accept(acceptDone accepted);

  // Ends a wait under way without calling its handler.
  void cancel();

  std::uint16_t port() const;

  // Stops listening; a wait under way is cancelled and its handler not called.
  ~localListener();
  localListener(const localListener&) = delete;
  localListener& operator=(const localListener&) = delete;

  struct impl;
  explicit localListener(std::unique_ptr<impl> i);

 private:
  std::unique_ptr<impl> impl_;
};

}  // namespace tw::platform
