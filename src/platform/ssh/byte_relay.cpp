#include "platform/ssh/byte_relay.h"

#include <cerrno>
#include <optional>
#include <string>

#include "platform/net/websocket.h"
#include "platform/os/event_loop.h"
#include "platform/os/signals.h"
#include "platform/os/watched_descriptor.h"

namespace tw::platform {

using core::context, core::error, core::fail, core::result, core::status;
namespace {

using access = watchedDescriptor::access;

// Large enough that a bulk transfer moves in few messages, small enough to
// keep the process's memory low.
constexpr std::size_t block = 64 * 1024;

class relayPump {
 public:
  relayPump(webSocketStream& t, int input, int output)
      : tunnel_(t),
        input_(input, access::read, "standard input"),
        output_(output, access::write, "standard output") {}

  result<relayEnd> run(const context& ctx) {
    readInput();
    readTunnel();
    auto waited = runUntil(ctx, [this] { return done_; }, [this] {
      tunnel_.drop();
      done_ = true;
    });
    tunnel_.forgetHandlers();
    if (!waited) return fail(waited.error());
    if (failure_) return fail(*failure_);
    return endedBy_;
  }

 private:
  void end(relayEnd by = relayEnd::local) {
    if (!done_) endedBy_ = by;
    done_ = true;
  }
  void failWith(error e) {
    if (!failure_) failure_ = std::move(e);
    done_ = true;
  }

  // Input to the tunnel, one block at a time: the next read waits until the
  // tunnel has taken the last block. The block is read straight into the
  // buffer that the tunnel gave back from the write before, and handed on
  // whole, so that no block is copied or cleared on its way.
  void readInput() {
    if (done_) return;
    input_.await([this](bool ready) {
      if (done_) return;
      if (!ready) return end();
      auto got = readInto(input_, inBlock_, block);
      if (!got && got.error().systemErrno == ECONNRESET) return end();
      if (!got) return failWith(got.error());
      if (!*got) return readInput();
      if (**got == 0) return end();
      // A write that the tunnel refused stops the input, and the tunnel's
      // read, under way or next once the output has taken its block, ends the
      // relay: the service may have closed in order while the write was under
      // way, or the connection broke and the read holds its cause (the stream
      // gives its first failure to one operation and a bare cancellation to
      // the others).
      tunnel_.write(inBlock_, [this](status sent) {
        if (sent) readInput();
      });
    });
  }

  // The tunnel to the output: the next read waits until the output has taken
  // everything, so a slow reader holds the service back instead of filling
  // memory. The bytes are written from where the tunnel read them, which
  // holds them until its next read.
  void readTunnel() {
    if (done_) return;
    tunnel_.read([this](result<std::string_view> got) {
      if (done_) return;
      if (!got) return failWith(got.error());
      if (got->empty()) return end(relayEnd::service);
      outBlock_ = *got;
      writeOutput();
    });
  }

  void writeOutput() {
    while (!outBlock_.empty()) {
      auto n = output_.writeSome(outBlock_);
      // The reader has gone: nobody is left to serve.
      if (!n && (n.error().systemErrno == EPIPE || n.error().systemErrno == ECONNRESET)) return end();
      if (!n) return failWith(n.error());
      if (!*n) {
        output_.await([this](bool ready) {
          if (done_) return;
          if (!ready) return end();
          writeOutput();
        });
        return;
      }
      outBlock_.remove_prefix(**n);
    }
    readTunnel();
  }

  webSocketStream& tunnel_;
  watchedDescriptor input_;
  watchedDescriptor output_;
  std::string inBlock_;
  std::string_view outBlock_;  // what the output has still to take of the tunnel's last read
  bool done_ = false;
  relayEnd endedBy_ = relayEnd::local;
  std::optional<error> failure_;
};

}  // namespace

result<relayEnd> relay(const context& ctx, webSocketStream& t, int input, int output) {
  pipeSignalIgnored ignored;
  relayPump pump(t, input, output);
  return pump.run(ctx);
}

}  // namespace tw::platform
