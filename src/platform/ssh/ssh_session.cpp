#include "platform/ssh/ssh_session.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <libssh2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/safe_text.h"
#include "core/text.h"
#include "platform/net/websocket.h"
#include "platform/os/event_loop.h"
#include "platform/os/files.h"

namespace tw::platform {

using core::context, core::error, core::fail, core::lowerFirst, core::result, core::safeLine, core::status;

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t block = 64 * 1024;
// libssh2's packets wait here until the tunnel's write is done. Above this
// much, input is held back instead of piling up in memory.
constexpr std::size_t outboundHighWater = 256 * 1024;
// Tunnel reads pause while this much is waiting for libssh2.
constexpr std::size_t inboundHighWater = 1024 * 1024;
// What the server may send before it waits for more window: a download runs
// at most a window per round trip, so 32 MiB keeps 400 MiB/s at 80 ms. The
// bytes in flight sit in the network's buffers, not in ours (bounded above).
constexpr std::uint32_t channelWindow = 32 * 1024 * 1024;
constexpr auto goodbyeTime = std::chrono::seconds(5);
// Once the output cannot be written, the remote command still gets this long
// to end by itself, so that its exit status (which takes precedence) arrives;
// then the channel is closed, so that a command with endless output cannot
// keep the session going.
constexpr auto outputFailureGrace = std::chrono::seconds(2);

// The algorithms offered, best first, ordered by what was measured here
// (128 MiB each way against OpenSSH's sshd, wall and client CPU seconds):
// AES-GCM first (128: up 0.47/0.18, down 0.32/0.17; 256: up 0.49/0.19,
// down 0.35/0.20), which also costs sshd the least; ChaCha20-Poly1305 next
// (up 0.74/0.27, down 0.50/0.27), then AES-CTR with a MAC over the
// ciphertext (up 0.63/0.29, down 0.48/0.31). Our patches to libssh2 run all
// of them on OpenSSL a packet at a time; a stock libssh2 feeds AES to
// OpenSSL 16 bytes a call (GCM down 3.86/1.02) and runs a portable ChaCha20
// (down 0.52 CPU), so there ChaCha20-Poly1305 comes first and AES-GCM last.
// Strict key exchange is added by libssh2 to any key exchange list. A name
// the library does not know is dropped from its list, so an older libssh2
// still connects.
constexpr const char* keyExchanges =
    "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,diffie-hellman-group14-sha256";
#ifdef TARNWICK_LIBSSH2_UNPATCHED
constexpr const char* ciphers =
    "chacha20-poly1305@openssh.com,aes128-ctr,aes256-ctr,aes128-gcm@openssh.com,aes256-gcm@openssh.com";
#else
constexpr const char* ciphers =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes128-ctr,aes256-ctr";
#endif
constexpr const char* macs = "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256,hmac-sha2-512";

void preferAlgorithms(LIBSSH2_SESSION* session) {
  libssh2_session_method_pref(session, LIBSSH2_METHOD_KEX, keyExchanges);
  libssh2_session_method_pref(session, LIBSSH2_METHOD_HOSTKEY, "ssh-ed25519");
  for (int direction : {LIBSSH2_METHOD_CRYPT_CS, LIBSSH2_METHOD_CRYPT_SC})
    libssh2_session_method_pref(session, direction, ciphers);
  for (int direction : {LIBSSH2_METHOD_MAC_CS, LIBSSH2_METHOD_MAC_SC}) libssh2_session_method_pref(session, direction, macs);
}

// libssh2 1.11.1 takes callbacks as generic function pointers; earlier
// versions as data pointers.
template <class Callback>
void setCallback(LIBSSH2_SESSION* session, int kind, Callback* callback) {
#if LIBSSH2_VERSION_NUM >= 0x010b01
  libssh2_session_callback_set2(session, kind, reinterpret_cast<libssh2_cb_generic*>(callback));
#else
  libssh2_session_callback_set(session, kind, reinterpret_cast<void*>(callback));
#endif
}

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { libssh2_init(0); });
}

// A wait on the session that ctx ended (an interrupt, a deadline) keeps its
// words for the caller; any other says that it is the SSH layer's.
error sessionWaitFailure(const error& e) {
  if (e.cancelled || e.deadlineExceeded) return e;
  return e.wrap("ssh: ");
}

}  // namespace

// The libssh2 session and the bytes between it and the tunnel. libssh2 runs
// non-blocking over two memory buffers: its send callback appends to
// `outbound`, which the loop writes to the tunnel; its receive callback takes
// from `inbound`, which tunnel reads fill. Whatever waits on libssh2 sets
// `wake`, which runs again each time bytes have moved.
struct sshConnection::impl {
  explicit impl(webSocketStream& t) : tun(t) {}

  webSocketStream& tun;
  fileDescriptor placeholder;  // libssh2 insists on a descriptor even when callbacks carry the bytes
  LIBSSH2_SESSION* session = nullptr;

  std::string inbound;
  std::size_t inboundStart = 0;
  bool reading = false;
  bool tunnelEnded = false;  // no more bytes will arrive
  std::optional<error> tunnelFailure;  // why, when the stream failed rather than ended

  std::string outbound;
  bool writing = false;
  // Packets wait in `outbound` for the ones that follow them without an
  // answer, so that they go to the tunnel in one write.
  bool holdingOutbound = false;
  bool sendFailed = false;
  bool gone = false;  // the transport counts as dead: libssh2 may free without waiting
  // The session has failed (a deadline, an interrupt, a broken transport):
  // its goodbye is sent but not waited for.
  bool failed = false;
  // The description the server gave when it disconnected, if it did.
  std::optional<std::string> serverGoodbye;

  std::function<void()> wake;

  // The host key that the handshake accepted (empty before). Our libssh2
  // refuses a key renewal signed by another key and reports that key as the
  // session's, so every failure's state tells.
  std::string pinnedKey;

  bool hostKeyChanged() const {
    if (pinnedKey.empty()) return false;
    std::size_t length = 0;
    int type = 0;
    const char* key = libssh2_session_hostkey(session, &length, &type);
    return !key || std::string_view(key, length) != pinnedKey;
  }

  static void disconnected(LIBSSH2_SESSION*, int, const char* message, int length, const char*, int, void** abstract) {
    auto& self = *static_cast<impl*>(*abstract);
    self.serverGoodbye = message ? std::string(message, static_cast<std::size_t>(std::max(length, 0))) : "";
  }

  static ssize_t sendBytes(libssh2_socket_t, const void* buffer, size_t length, int, void** abstract) {
    auto& self = *static_cast<impl*>(*abstract);
    if (self.gone || self.sendFailed) return -EPIPE;
    // Always taken whole, so libssh2 never holds a half-sent packet.
    self.outbound.append(static_cast<const char*>(buffer), length);
    return static_cast<ssize_t>(length);
  }

  static ssize_t receiveBytes(libssh2_socket_t, void* buffer, size_t length, int, void** abstract) {
    auto& self = *static_cast<impl*>(*abstract);
    std::size_t available = self.inbound.size() - self.inboundStart;
    if (available == 0) {
      if (self.gone) return -ECONNRESET;
      return self.tunnelEnded ? 0 : -EAGAIN;
    }
    std::size_t n = std::min(length, available);
    std::memcpy(buffer, self.inbound.data() + self.inboundStart, n);
    self.inboundStart += n;
    if (self.inboundStart == self.inbound.size()) {
      self.inbound.clear();
      self.inboundStart = 0;
    }
    return static_cast<ssize_t>(n);
  }

  std::size_t inboundWaiting() const { return inbound.size() - inboundStart; }

  void readMore() {
    if (reading || tunnelEnded || gone || inboundWaiting() >= inboundHighWater) return;
    reading = true;
    tun.read([this](result<std::string_view> got) {
      reading = false;
      if (!got) {
        tunnelEnded = true;
        if (!tunnelFailure) tunnelFailure = got.error();
      } else if (got->empty()) {
        tunnelEnded = true;
      } else {
        if (inboundStart > 0) {
          inbound.erase(0, inboundStart);
          inboundStart = 0;
        }
        inbound.append(*got);
      }
      moved();
    });
  }

  void flush() {
    if (writing || holdingOutbound || outbound.empty() || sendFailed) return;
    writing = true;
    tun.write(std::exchange(outbound, std::string()), [this](status sent) {
      writing = false;
      if (!sent) sendFailed = true;
      moved();
    });
  }

  void moved() {
    if (wake) wake();
    flush();
    readMore();
  }

  std::string lastError() const {
    char* message = nullptr;
    int length = 0;
    libssh2_session_last_error(session, &message, &length, 0);
    return lowerFirst(std::string(message ? message : "", static_cast<std::size_t>(std::max(length, 0))));
  }

  transportState state() const {
    return {tunnelFailure, tunnelEnded, libssh2_session_last_errno(session), lastError(), serverGoodbye,
            hostKeyChanged()};
  }

  std::string failureCause() const { return platform::failureCause(state()); }

  // A channel call that failed: the connection lost, or the server's answer
  // in libssh2's words ("ssh: channel open failure (administratively prohibited)").
  error callFailure() const {
    if (tunnelEnded) return connectionLoss(state()).value_or(error("ssh: connection lost: " + failureCause()));
    return error("ssh: " + failureCause());
  }

  // Repeats `step` (a libssh2 call) while it would block, each time bytes
  // have moved, until it ends or ctx does.
  result<int> drive(const context& ctx, const std::function<int()>& step) {
    int rc = LIBSSH2_ERROR_EAGAIN;
    bool stopped = false;
    wake = [&] {
      if (rc == LIBSSH2_ERROR_EAGAIN && !stopped) rc = step();
    };
    moved();
    auto waited = runUntil(ctx, [&] { return rc != LIBSSH2_ERROR_EAGAIN || stopped; }, [&] { stopped = true; });
    wake = nullptr;
    if (!waited) {
      failed = true;
      return fail(waited.error());
    }
    if (rc == LIBSSH2_ERROR_EAGAIN) {
      failed = true;
      return fail("the connection stalled");
    }
    return rc;
  }

  // The last packets (a channel close, the disconnect) go to the tunnel
  // before it closes; a dead or stuck tunnel does not hold this up long, and
  // after a failure the tunnel's own close bounds the wait.
  void handOverLastBytes() {
    flush();  // and each finished write flushes what has come since
    if (failed) return;
    bool timedOut = false;
    (void)runUntil(
        context::background().withTimeout(goodbyeTime),
        [&] { return timedOut || sendFailed || (!writing && outbound.empty()); }, [&] { timedOut = true; });
  }

  ~impl() {
    if (!session) return;
    holdingOutbound = false;
    libssh2_session_disconnect(session, "closed by the client");
    handOverLastBytes();
    // From here every libssh2 wait fails at once instead of blocking the free.
    gone = true;
    wake = nullptr;
    tun.forgetHandlers();
    libssh2_session_free(session);
  }
};

namespace {

// The remote side's standard input, read in blocks. A pipe, socket or
// terminal is watched on the loop and read once it is readable (a wait
// changes no descriptor flags, which the user's shell shares); a regular file
// or a device cannot be watched and is read when more input is wanted.
class inputReader {
 public:
  inputReader(byteSource in, std::function<void()> ready) : in_(in), ready_(std::move(ready)) {
    left_ = in.limit;
    if (in.fd < 0) {
      ended_ = true;
      return;
    }
    struct stat st {};
    watched_ = ::fstat(in.fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || ::isatty(in.fd));
    if (watched_) {
      savedFlags_ = ::fcntl(in.fd, F_GETFL);
      error_code ec;
      descriptor_.assign(in.fd, ec);
      if (ec) watched_ = false;
    }
  }

  ~inputReader() {
    if (!watched_) return;
    error_code ignored;
    descriptor_.cancel(ignored);
    (void)descriptor_.release();  // the descriptor belongs to the caller
    // Shared with the shell that started us: leave its mode as we found it.
    if (savedFlags_ >= 0) ::fcntl(in_.fd, F_SETFL, savedFlags_);
  }

  std::string_view pending() const { return std::string_view(data_).substr(offset_); }
  void consumed(std::size_t n) {
    offset_ += n;
    if (offset_ == data_.size()) {
      data_.clear();
      offset_ = 0;
    }
  }
  bool ended() const { return ended_ && pending().empty(); }
  bool endRequested() const { return endRequested_; }

  // More input, when none is pending: at once from a file, or after a wait.
  void want() {
    if (ended_ || waiting_ || !pending().empty()) return;
    if (left_ && *left_ == 0) {
      ended_ = true;
      return;
    }
    if (!watched_) return readBlock();
    waiting_ = true;
    descriptor_.async_wait(asio::posix::descriptor_base::wait_read,
                           [this, alive = std::weak_ptr<int>(alive_)](const error_code& ec) {
                             if (alive.expired()) return;
                             waiting_ = false;
                             if (ec == asio::error::operation_aborted) return;
                             if (ec) {
                               ended_ = true;
                             } else {
                               readBlock();
                             }
                             ready_();
                           });
  }

 private:
  void readBlock() {
    std::size_t want = block;
    if (left_) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *left_));
    data_.resize(want);
    ssize_t n;
    do {
      n = ::read(in_.fd, data_.data(), want);
    } while (n < 0 && errno == EINTR);
    bool nothingYet = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    // The end, or an input that cannot be read: either way the remote side sees its end.
    if (n <= 0 && !nothingYet) ended_ = true;
    data_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (left_ && n > 0) *left_ -= static_cast<std::uint64_t>(n);
    if (in_.filter && !data_.empty() && in_.filter->pass(data_)) endRequested_ = ended_ = true;
  }

  byteSource in_;
  std::function<void()> ready_;
  std::optional<std::uint64_t> left_;
  bool watched_ = false;
  bool waiting_ = false;
  bool ended_ = false;
  bool endRequested_ = false;
  int savedFlags_ = -1;
  std::string data_;
  std::size_t offset_ = 0;
  asio::posix::stream_descriptor descriptor_{eventLoop()};
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace

struct sshChannel::impl {
  impl(sshConnection::impl& c, LIBSSH2_CHANNEL* ch) : conn(c), channel(ch) {}

  sshConnection::impl& conn;
  LIBSSH2_CHANNEL* channel;
  std::optional<windowSize> nextWindow;    // a size still to be sent
  std::optional<windowSize> windowInFlight;  // the size of a request libssh2 is part way through

  result<reply> request(const context& ctx, const std::function<int()> step) {
    auto rc = conn.drive(ctx, step);
    if (!rc) return fail(sessionWaitFailure(rc.error()));
    if (*rc == 0) return reply::accepted;
    if (*rc == LIBSSH2_ERROR_CHANNEL_REQUEST_DENIED) return reply::refused;
    conn.failed = true;
    return fail(conn.callFailure());
  }

  // A libssh2 call that would block must be repeated with the same size.
  void sendWindowChange() {
    if (!windowInFlight) windowInFlight = std::exchange(nextWindow, std::nullopt);
    if (!windowInFlight) return;
    auto [columns, rows] = *windowInFlight;
    int rc = libssh2_channel_request_pty_size_ex(channel, columns, rows, columns * 8, rows * 8);
    if (rc != LIBSSH2_ERROR_EAGAIN) windowInFlight.reset();
  }

  ~impl() {
    // Once the remote side has closed too, the channel can go now; otherwise
    // the session's free takes it with it.
    if (libssh2_channel_close(channel) != LIBSSH2_ERROR_EAGAIN) libssh2_channel_free(channel);
  }
};

namespace {

// Moves the session's streams until the remote side has finished: output
// and error to their writers, input to the remote side, its end once reached.
class sessionPump {
 public:
  sessionPump(sshChannel::impl& ch, byteSource in, byteSink& output, byteSink& errors)
      : ch_(ch), conn_(ch.conn), input_(in, [this] { conn_.moved(); }), output_(output), errors_(errors) {}

  remoteEnd run(const context& ctx) {
    bool stopped = false;
    conn_.wake = [this] { step(); };
    conn_.moved();
    (void)runUntil(
        ctx, [&] { return finished_ || broken_ || stopped || input_.endRequested(); }, [&] { stopped = true; });
    conn_.wake = nullptr;
    remoteEnd end;
    end.outputError = outputError_;
    end.endedHere = input_.endRequested() && !finished_;
    if (finished_) {
      readExit(end);
    } else if (stopped) {
      conn_.failed = true;  // an interrupt: the session ends without its exit status
    } else if (!end.endedHere) {
      end.transportError = brokenBy_ ? brokenBy_ : connectionLoss(conn_.state());
      conn_.failed = true;
    }
    return end;
  }

 private:
  void step() {
    if (finished_ || broken_) return;
    drain(stream::output);
    drain(stream::errors);
    sendInput();
    ch_.sendWindowChange();
    if (closing_ && libssh2_channel_close(ch_.channel) != LIBSSH2_ERROR_EAGAIN) closing_ = false;
    checkFinished();
  }

  enum class stream { output, errors };

  // Reads what has arrived on one stream. After the output sink has failed,
  // the rest is read and dropped, so that the channel can still wind down; a
  // failed error sink only loses what it could not take.
  void drain(stream which) {
    bool isOutput = which == stream::output;
    int id = isOutput ? 0 : SSH_EXTENDED_DATA_STDERR;
    byteSink& to = isOutput ? output_ : errors_;
    for (;;) {
      ssize_t n = libssh2_channel_read_ex(ch_.channel, id, buffer_, sizeof buffer_);
      if (n == LIBSSH2_ERROR_EAGAIN || n == 0) return;
      if (n < 0) return breakOff();
      if (isOutput && outputError_) continue;
      auto written = writeWhole(to, std::string_view(buffer_, static_cast<std::size_t>(n)));
      if (!written && isOutput) {
        outputError_ = written.error();
        startGrace();
      }
    }
  }

  void sendInput() {
    while (!inputDone_) {
      if (input_.pending().empty()) input_.want();
      auto data = input_.pending();
      if (data.empty()) {
        if (!input_.ended()) return;
        if (libssh2_channel_send_eof(ch_.channel) == LIBSSH2_ERROR_EAGAIN) return;
        inputDone_ = true;
        return;
      }
      if (conn_.outbound.size() >= outboundHighWater) return;
      ssize_t n = libssh2_channel_write_ex(ch_.channel, 0, data.data(), data.size());
      if (n == LIBSSH2_ERROR_EAGAIN) return;
      if (n < 0) {
        inputDone_ = true;  // the remote side takes no more input
        return;
      }
      input_.consumed(static_cast<std::size_t>(n));
    }
  }

  void startGrace() {
    grace_.expires_after(outputFailureGrace);
    grace_.async_wait([this, alive = std::weak_ptr<int>(alive_)](const error_code& ec) {
      if (ec || alive.expired()) return;
      closing_ = true;
      conn_.moved();
    });
  }

  // Finished once the remote side has sent its end and closed the channel.
  void checkFinished() {
    if (!libssh2_channel_eof(ch_.channel)) return;
    int rc = libssh2_channel_wait_closed(ch_.channel);
    if (rc == 0) finished_ = true;
    else if (rc != LIBSSH2_ERROR_EAGAIN) breakOff();
  }

  // The transport failed under a channel call: why, before a later call
  // replaces libssh2's error.
  void breakOff() {
    broken_ = true;
    if (!brokenBy_) brokenBy_ = connectionLoss(conn_.state());
  }

  // libssh2 (1.10 and 1.11 alike) cannot tell an exit status of 0 from none
  // at all. A channel that the remote side closed in order, over a working
  // transport, counts as having reported its status: SSH servers send the
  // status (or the signal) before they close the channel of a finished
  // command. A connection that ends any other way never gets here.
  void readExit(remoteEnd& end) {
    char* signal = nullptr;
    std::size_t length = 0;
    libssh2_channel_get_exit_signal(ch_.channel, &signal, &length, nullptr, nullptr, nullptr, nullptr);
    if (signal) {
      end.exitSignal = std::string(signal, length);
      libssh2_free(conn_.session, signal);
      return;
    }
    end.exitStatus = libssh2_channel_get_exit_status(ch_.channel);
  }

  sshChannel::impl& ch_;
  sshConnection::impl& conn_;
  inputReader input_;
  byteSink& output_;
  byteSink& errors_;
  std::optional<error> outputError_;
  bool inputDone_ = false;
  bool closing_ = false;
  bool finished_ = false;
  bool broken_ = false;
  std::optional<error> brokenBy_;
  asio::steady_timer grace_{eventLoop()};
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  char buffer_[block];
};

}  // namespace

std::string failureCause(const transportState& t) {
  // A renewal signed by another key fails the pin, whatever else broke.
  if (t.hostKeyChanged) return "host key mismatch";
  if (t.tunnelFailure) return t.tunnelFailure->message;
  if (t.code == LIBSSH2_ERROR_SOCKET_DISCONNECT && t.serverGoodbye)
    return t.serverGoodbye->empty() ? "the server disconnected" : "the server disconnected: " + safeLine(*t.serverGoodbye);
  // libssh2's message is often no more than the call that met the failure.
  std::string said = lowerFirst(t.message);
  bool informative = !said.empty() && said != "transport read";
  switch (t.code) {
    case LIBSSH2_ERROR_PROTO: return informative ? "protocol error: " + said : "protocol error";
    case LIBSSH2_ERROR_DECRYPT: return "a packet failed to decrypt";
    case LIBSSH2_ERROR_INVALID_MAC:
    case LIBSSH2_ERROR_MAC_FAILURE: return "a packet failed its integrity check";
    case LIBSSH2_ERROR_OUT_OF_BOUNDARY: return "a packet length out of bounds";
    case LIBSSH2_ERROR_ALLOC: return "out of memory";
    case LIBSSH2_ERROR_NONE: return t.tunnelEnded ? "the tunnel ended" : "the connection stalled";
    case LIBSSH2_ERROR_SOCKET_RECV:
      if (t.tunnelEnded) return "the tunnel ended";
      break;
    default: break;
  }
  return informative ? said : "libssh2 error " + std::to_string(t.code);
}

std::optional<error> connectionLoss(const transportState& t) {
  if (t.hostKeyChanged) return error("ssh: host key mismatch");
  if (t.tunnelFailure) return t.tunnelFailure->wrap("ssh: connection lost: ");
  if (t.tunnelEnded && (t.code == LIBSSH2_ERROR_SOCKET_RECV || t.code == LIBSSH2_ERROR_NONE)) return std::nullopt;
  return error("ssh: connection lost: " + failureCause(t));
}

result<std::unique_ptr<sshConnection>> sshConnection::handshake(const context& ctx, webSocketStream& t,
                                                                const std::string& user, const std::string& hostKey) {
  initLibrary();
  auto state = std::make_unique<impl>(t);
  impl& s = *state;
  s.placeholder = fileDescriptor(::open("/dev/null", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  s.session = libssh2_session_init_ex(nullptr, nullptr, nullptr, &s);
  if (!s.session || !s.placeholder.valid()) return fail("ssh: handshake failed: cannot start an SSH session");
  libssh2_session_set_blocking(s.session, 0);
  setCallback(s.session, LIBSSH2_CALLBACK_SEND, &impl::sendBytes);
  setCallback(s.session, LIBSSH2_CALLBACK_RECV, &impl::receiveBytes);
  setCallback(s.session, LIBSSH2_CALLBACK_DISCONNECT, &impl::disconnected);
  preferAlgorithms(s.session);

  // Until it succeeds, any goodbye to the server is not waited for.
  s.failed = true;
  auto failed = [](std::string cause) { return fail("ssh: handshake failed: " + cause); };
  // The handshake ends with the NEWKEYS and the service request, which the
  // first userauth request follows without waiting for their answer.
  auto shaken = s.drive(ctx, [&] {
    int rc = libssh2_session_handshake(s.session, s.placeholder.get());
    if (rc == 0) s.holdingOutbound = true;
    return rc;
  });
  if (!shaken) return fail(shaken.error().wrap("ssh: handshake failed: "));
  if (*shaken != 0) return failed(s.failureCause());

  std::size_t keyLength = 0;
  int keyType = 0;
  const char* key = libssh2_session_hostkey(s.session, &keyLength, &keyType);
  if (!key || std::string_view(key, keyLength) != hostKey) return failed("ssh: host key mismatch");
  s.pinnedKey = hostKey;

  // Asking for the list of methods tries "none"; a server that lets the user
  // in that way answers with success instead of a list.
  const char* methods = nullptr;
  s.holdingOutbound = false;  // the request joins the held packets in the drive's first write
  auto asked = s.drive(ctx, [&] {
    methods = libssh2_userauth_list(s.session, user.data(), static_cast<unsigned>(user.size()));
    if (methods || libssh2_userauth_authenticated(s.session)) return 0;
    return libssh2_session_last_errno(s.session);
  });
  if (!asked) return fail(asked.error().wrap("ssh: handshake failed: "));
  if (*asked != 0) return failed(s.failureCause());
  if (!libssh2_userauth_authenticated(s.session))
    return failed("ssh: unable to authenticate, attempted methods [none], no supported methods remain");
  s.failed = false;
  return std::unique_ptr<sshConnection>(new sshConnection(std::move(state)));
}

sshConnection::sshConnection(std::unique_ptr<impl> i) : impl_(std::move(i)) {}
sshConnection::~sshConnection() = default;

result<std::unique_ptr<sshChannel>> sshConnection::openSession(const context& ctx) {
  impl& s = *impl_;
  LIBSSH2_CHANNEL* channel = nullptr;
  auto opened = s.drive(ctx, [&] {
    channel = libssh2_channel_open_ex(s.session, "session", sizeof "session" - 1, channelWindow,
                                      LIBSSH2_CHANNEL_PACKET_DEFAULT, nullptr, 0);
    return channel ? 0 : libssh2_session_last_errno(s.session);
  });
  if (!opened) return fail(sessionWaitFailure(opened.error()));
  if (*opened != 0) {
    s.failed = true;
    return fail(s.callFailure());
  }
  return std::make_unique<sshChannel>(std::make_unique<sshChannel::impl>(s, channel));
}

sshChannel::sshChannel(std::unique_ptr<impl> i) : impl_(std::move(i)) {}
sshChannel::~sshChannel() = default;

result<reply> sshChannel::exec(const context& ctx, const std::string& command) {
  return impl_->request(ctx, [&] {
    return libssh2_channel_process_startup(impl_->channel, "exec", sizeof "exec" - 1, command.data(),
                                           static_cast<unsigned>(command.size()));
  });
}

result<reply> sshChannel::requestPty(const context& ctx, const std::string& term, windowSize size,
                                     const std::string& modes) {
  return impl_->request(ctx, [&] {
    return libssh2_channel_request_pty_ex(impl_->channel, term.data(), static_cast<unsigned>(term.size()),
                                          modes.data(), static_cast<unsigned>(modes.size()), size.columns, size.rows,
                                          size.columns * 8, size.rows * 8);
  });
}

result<reply> sshChannel::shell(const context& ctx) {
  return impl_->request(
      ctx, [&] { return libssh2_channel_process_startup(impl_->channel, "shell", sizeof "shell" - 1, nullptr, 0); });
}

void sshChannel::windowChange(windowSize size) {
  impl_->nextWindow = size;
  impl_->sendWindowChange();
  impl_->conn.flush();
}

remoteEnd sshChannel::run(const context& ctx, byteSource input, byteSink& output, byteSink& errors) {
  sessionPump pump(*impl_, input, output, errors);
  return pump.run(ctx);
}

}  // namespace tw::platform
