// The SSH tunnel: one two-way byte stream carried in binary WebSocket messages.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/url.h"
#include "platform/net/proxy.h"

namespace tw::platform {

// Why an opening failed.
struct dialFailure {
  int httpStatus = 0;  // the status of an answer that did not upgrade; 0 when no answer came
  core::error err;           // "failed to WebSocket dial: <cause>" when no answer came
};

// How the tunnel keeps a quiet connection alive and tells a dead one. Proxies
// and load balancers on the way drop a connection that carries nothing for
// about a minute, so a ping goes out whenever nothing was sent for
// `pingAfter`; the service answers each. When nothing at all (data, ping,
// pong or close) has come while a read waited for `deadAfter`, three pings in
// a row, the path is dead and the stream fails. So it does when a write has
// moved no byte towards the service for `deadAfter`, whatever arrives
// meanwhile: a service that pings but no longer reads holds an upload forever.
struct keepalive {
  std::chrono::steady_clock::duration pingAfter = std::chrono::seconds(20);
  std::chrono::steady_clock::duration deadAfter = std::chrono::seconds(60);
  std::chrono::steady_clock::duration checkEvery = std::chrono::seconds(1);
};

enum class closeWait { full, brief };

struct httpHeader {
  std::string name;
  std::string value;
};

// Every operation runs on the event loop; at most one read and one write are
// under way at a time. Message boundaries mean nothing: reads run on across
// them, and each write goes out as one binary message. The HTTP transport
// opens it (httpTransport::openTunnel); it stays bound to the context it was
// opened under: when that is cancelled the connection is dropped at once,
// without a close frame.
class webSocketStream {
 public:
  // The bytes that arrived (valid until the next read: the caller may hand
  // them on from where they lie instead of copying), an empty view at the
  // end of the stream (a close frame with 1000 or 1001), or why the stream
  // failed: "tunnel: no answer from the service for 60 s" or "tunnel: the
  // service took no data for 60 s" for a dead path, "websocket: close 1011"
  // and the reason (made printable on one line) for another close.
  using readDone = std::function<void(core::result<std::string_view>)>;
  using writeDone = std::function<void(core::status)>;

  void read(readDone done);
  // Sends the bytes of `message` and leaves in it, emptied, the buffer of the
  // write before, so that a writer that sends block after block reuses two
  // buffers and their pages instead of allocating one a block. The stream
  // holds the bytes under way for as long as it needs them.
  void write(std::string& message, writeDone done);
  // Completions after this report to nobody: for an owner that goes away
  // while a read is still waiting for data.
  void forgetHandlers();

  // The polite end: a close frame with status 1000 and the service's answering
  // close, within 5 s each (closeWait::full), or within about a second in all
  // (closeWait::brief: after a failure, when the service may have stopped
  // answering); then the connection is dropped, and every operation under
  // way has ended when it returns. Safe to repeat.
  void close(closeWait wait = closeWait::full);
  // Drops the connection at once.
  void drop();

  // Drops a connection still open, without a close frame and without waiting
  // for the operations under way, which end on the loop with nobody to tell.
  ~webSocketStream();
  webSocketStream(const webSocketStream&) = delete;
  webSocketStream& operator=(const webSocketStream&) = delete;

  struct impl;
  explicit webSocketStream(std::unique_ptr<impl> i);

 private:
  std::unique_ptr<impl> impl_;
};

// Waits under ctx for the first bytes that the far side sends on a fresh
// tunnel, and gives how many came in that first piece; the bytes themselves
// are gone, so the tunnel serves for nothing else afterwards. A tunnel that
// ends first fails with "tunnel: the service ended the tunnel before its
// first byte".
core::result<std::size_t> awaitFirstBytes(const core::context& ctx, webSocketStream& t);

// The opening of the tunnel: its ws or wss address, the extra request
// headers, the time the opening may take, and how the open tunnel keeps
// alive.
struct tunnelRequest {
  std::string url;
  std::vector<httpHeader> headers;
  std::chrono::steady_clock::duration openTimeout;
  keepalive timing = {};
};

using tunnelOpened = std::expected<std::unique_ptr<webSocketStream>, dialFailure>;

}  // namespace tw::platform
