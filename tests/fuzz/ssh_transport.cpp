// libssh2's client transport, with the fuzzer as the server. The first byte
// chooses the mode and its settings, the second how many bytes a read gets,
// and the rest is what the server sends.
//
// Handshake: the banner, KEXINIT and key exchange reply through
// libssh2_session_handshake, with libssh2's own algorithm lists, which hold
// the program's and more key exchanges and host key types.
//
// After the key exchange: a session put in the state after the key exchange
// and the login (ssh_transport_state.c), with a stand-in cipher in the framing
// of AES-CTR with a MAC, AES-CTR with encrypt-then-MAC, AES-GCM or
// chacha20-poly1305, so that forged and bad packets meet the transport read
// path and the packet handlers behind it (channel open, requests, data, window
// adjust, EOF, close, exit status and signal, global requests, EXT_INFO,
// DISCONNECT, IGNORE, DEBUG, a KEXINIT that starts a renewal). The client
// opens a channel, asks for a pty, a shell or a command, and reads, writes and
// closes the way the program does.
//
// Invariants besides the sanitizers': no call waits forever once the server's
// bytes have ended; a channel that the server has closed has ended once its
// bytes are read, while the connection is still open, whatever came before
// the CLOSE or after it; nothing the server sends after the channel's EOF or
// CLOSE is read; and every block libssh2 allocates is freed with its session.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "ssh_transport_state.h"

namespace tw::fuzz {
namespace {

// The server's bytes, a read at a time.
struct feed {
  std::string_view bytes;
  std::size_t chunk = 0;  // 0: all that is left
  // Once the bytes are sent, the connection stays open and silent, as a
  // server's does while it waits for the client, instead of ending.
  bool holdsOpen = false;
  bool ended = false;
};
feed server;

// Blocks libssh2 holds, through the session's allocation functions.
long liveBlocks = 0;

void* allocBlock(size_t count, void**) {
  void* block = std::malloc(count == 0 ? 1 : count);
  if (block) ++liveBlocks;
  return block;
}
void* reallocBlock(void* old, size_t count, void**) {
  void* block = std::realloc(old, count == 0 ? 1 : count);
  if (block && !old) ++liveBlocks;
  return block;
}
void freeBlock(void* block, void**) {
  if (!block) return;
  --liveBlocks;
  std::free(block);
}

ssize_t receive(libssh2_socket_t, void* buffer, size_t length, int, void**) {
  if (server.bytes.empty()) {
    if (server.holdsOpen) return -EAGAIN;
    server.ended = true;
    return 0;
  }
  std::size_t n = std::min(length, server.chunk == 0 ? server.bytes.size() : server.chunk);
  n = std::min(n, server.bytes.size());
  std::memcpy(buffer, server.bytes.data(), n);
  server.bytes.remove_prefix(n);
  return static_cast<ssize_t>(n);
}

ssize_t sendAll(libssh2_socket_t, const void*, size_t length, int, void**) { return static_cast<ssize_t>(length); }

// Calls a non-blocking libssh2 function until it stops asking to be called
// again. Each call before the end of the input reads at least one byte, and
// after it a call that still waits would wait forever on a real socket.
template <class call>
auto untilDone(call&& f) {
  std::size_t afterEnd = 0;
  for (;;) {
    auto rc = f();
    if (rc != LIBSSH2_ERROR_EAGAIN) return rc;
    if (server.ended && ++afterEnd > 64) violated("a libssh2 call keeps waiting after the server's input ended");
  }
}

int socketForHandshake() {
  static int fd = [] {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) violated("no socket pair for the handshake");
    return pair[0];
  }();
  return fd;
}

void handshake(LIBSSH2_SESSION* session) {
  int rc = untilDone([&] { return libssh2_session_handshake(session, socketForHandshake()); });
  if (rc != 0) return;
  std::size_t length = 0;
  int type = 0;
  check(libssh2_session_hostkey(session, &length, &type) != nullptr, "a finished handshake has a host key");
}

std::uint32_t readU32(std::string_view bytes) {
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n = n << 8 | static_cast<unsigned char>(bytes[i]);
  return n;
}

// What the server's bytes say to the client's channel, the first it opens
// (number 0), read in the stand-in framing of the cipher: a length, that
// many bytes of padding length, payload and padding, then a tag or MAC. The
// packets are read up to the first that is cut short or malformed, as
// libssh2 reads none after it either.
struct channelWords {
  std::size_t sentBeforeEnd = 0;  // bytes of output and error before the first EOF or CLOSE
  bool closed = false;            // the server closes the channel
};

channelWords readChannelWords(std::string_view bytes, int cipher) {
  enum : unsigned char { data = 94, extendedData = 95, eof = 96, close = 97 };
  std::size_t tag = cipher == TW_FUZZ_CIPHER_GCM || cipher == TW_FUZZ_CIPHER_CHACHA ? 16 : 32;
  channelWords words;
  bool ended = false;
  while (bytes.size() >= 4 && !words.closed) {
    std::size_t length = readU32(bytes);
    if (bytes.size() - 4 < length || bytes.size() - 4 - length < tag) break;
    std::string_view body = bytes.substr(4, length);
    bytes.remove_prefix(4 + length + tag);
    std::size_t padding = body.empty() ? 0 : static_cast<unsigned char>(body[0]);
    if (body.empty() || padding >= body.size()) break;
    std::string_view payload = body.substr(1, body.size() - 1 - padding);
    if (payload.size() < 5 || readU32(payload.substr(1)) != 0) continue;
    switch (static_cast<unsigned char>(payload[0])) {
      case data:
        if (!ended && payload.size() >= 9) words.sentBeforeEnd += payload.size() - 9;
        break;
      case extendedData:
        if (!ended && payload.size() >= 13 && readU32(payload.substr(5)) == SSH_EXTENDED_DATA_STDERR)
          words.sentBeforeEnd += payload.size() - 13;
        break;
      case eof: ended = true; break;
      case close: ended = words.closed = true; break;
      default: break;
    }
  }
  return words;
}

// Reads one stream, as the program does, until it would block or has
// ended; false when the read failed.
bool drain(LIBSSH2_CHANNEL* channel, int stream, std::size_t& read) {
  std::array<char, 4096> buffer{};
  for (;;) {
    ssize_t n = libssh2_channel_read_ex(channel, stream, buffer.data(), buffer.size());
    check(n <= static_cast<ssize_t>(buffer.size()), "a read returns no more than its buffer holds");
    if (n == LIBSSH2_ERROR_EAGAIN || n == 0) return true;
    if (n < 0) return false;
    read += static_cast<std::size_t>(n);
  }
}

struct pumped {
  enum { ended, failed, waiting } outcome = waiting;
  std::size_t read = 0;  // bytes of output and error
};

// Output read and input written as the program's pump does, a step each
// time bytes arrive, until the channel has ended, a read has failed, or the
// server has sent all its bytes and waits (the connection stays open).
pumped pump(LIBSSH2_CHANNEL* channel, bool writing) {
  const std::string input(3000, 'x');
  server.holdsOpen = true;
  pumped result;
  // A step that starts with every byte sent is the last: libssh2 has seen them all.
  for (bool sent = false; !sent && result.outcome == pumped::waiting;) {
    sent = server.bytes.empty();
    if (!drain(channel, 0, result.read) || !drain(channel, SSH_EXTENDED_DATA_STDERR, result.read)) {
      result.outcome = pumped::failed;
      break;
    }
    if (writing) {
      ssize_t written = libssh2_channel_write_ex(channel, 0, input.data(), input.size());
      check(written <= static_cast<ssize_t>(input.size()), "a write takes no more than it is given");
      if (written < 0 && written != LIBSSH2_ERROR_EAGAIN) {
        result.outcome = pumped::failed;
        break;
      }
    }
    // The program's test for the end: the remote side has sent its EOF and
    // closed the channel.
    if (libssh2_channel_eof(channel) != 1) continue;
    int closed = libssh2_channel_wait_closed(channel);
    if (closed == 0)
      result.outcome = pumped::ended;
    else if (closed != LIBSSH2_ERROR_EAGAIN)
      result.outcome = pumped::failed;
  }
  server.holdsOpen = false;
  return result;
}

// The channel's life as the program leads it: a pty, then a shell or a
// command; output read and input written until the end, then the exit status.
void channelSession(LIBSSH2_SESSION* session, unsigned script, const channelWords& words) {
  LIBSSH2_CHANNEL* channel = nullptr;
  untilDone([&] {
    channel = libssh2_channel_open_ex(session, "session", 7, 32u << 20, 32768, nullptr, 0);
    return channel ? 0 : libssh2_session_last_errno(session);
  });
  if (!channel) return;
  // After a call that failed, libssh2 reads on from the next bytes, where
  // the program stops: the channel's invariants hold for a sound transport.
  bool sound = true;
  auto answered = [&](int rc) {
    sound = sound && (rc == 0 || rc == LIBSSH2_ERROR_CHANNEL_REQUEST_DENIED);
    return rc;
  };
  if (script & 1)
    answered(untilDone([&] { return libssh2_channel_request_pty_ex(channel, "xterm", 5, nullptr, 0, 80, 24, 0, 0); }));
  int started = 0;
  if (script & 2)
    started = answered(untilDone([&] { return libssh2_channel_process_startup(channel, "shell", 5, nullptr, 0); }));
  else
    started = answered(untilDone([&] { return libssh2_channel_process_startup(channel, "exec", 4, "true", 4); }));
  if (script & 1) answered(untilDone([&] { return libssh2_channel_request_pty_size_ex(channel, 100, 30, 0, 0); }));

  // Nothing the server sends after its EOF or CLOSE is read. Once the
  // command has started, the server's CLOSE ends the channel, whatever came
  // before or after it, while the connection is still open.
  pumped pumping = pump(channel, script & 4);
  if (sound)
    check(pumping.read <= words.sentBeforeEnd, "no byte sent after the channel's EOF or CLOSE is read",
          std::to_string(pumping.read) + " read, " + std::to_string(words.sentBeforeEnd) + " sent before");
  if (sound && started == 0 && words.closed && pumping.outcome != pumped::failed)
    check(pumping.outcome == pumped::ended, "an input that ends in CLOSE ends the call");
  if (script & 4) untilDone([&] { return libssh2_channel_send_eof(channel); });
  libssh2_channel_get_exit_status(channel);
  char* signal = nullptr;
  char* message = nullptr;
  char* language = nullptr;
  std::size_t lengths[3] = {};
  untilDone([&] {
    return libssh2_channel_get_exit_signal(channel, &signal, &lengths[0], &message, &lengths[1], &language, &lengths[2]);
  });
  if (signal) check(std::strlen(signal) == lengths[0], "the exit signal's name has the length given");
  for (char* text : {signal, message, language})
    if (text) libssh2_free(session, text);
  untilDone([&] { return libssh2_channel_close(channel); });
  untilDone([&] { return libssh2_channel_wait_closed(channel); });
  untilDone([&] { return libssh2_channel_free(channel); });
}

void afterLogin(LIBSSH2_SESSION* session, unsigned settings) {
  int cipher = static_cast<int>(settings >> 1 & 3);
  bool strict = settings & 8;
  bool authenticated = settings & 16;
  if (tw_fuzz_ssh_after_login(session, cipher, strict, authenticated) != 0) return;
  if (!authenticated) {
    untilDone([&] {
      char* methods = libssh2_userauth_list(session, "tarnwick", 8);
      return methods || libssh2_userauth_authenticated(session) ? 0 : libssh2_session_last_errno(session);
    });
    return;
  }
  channelSession(session, settings >> 5, readChannelWords(server.bytes, cipher));
}

}  // namespace

void fuzzOne(std::string_view input) {
  static bool initialised = libssh2_init(0) == 0;
  check(initialised, "libssh2 initialises");
  if (input.size() < 2) return;
  auto settings = static_cast<unsigned char>(input[0]);
  server = {input.substr(2), static_cast<unsigned char>(input[1]), false};

  liveBlocks = 0;
  LIBSSH2_SESSION* session = libssh2_session_init_ex(allocBlock, freeBlock, reallocBlock, nullptr);
  if (!session) violated("no libssh2 session");
  libssh2_session_callback_set2(session, LIBSSH2_CALLBACK_RECV, reinterpret_cast<libssh2_cb_generic*>(receive));
  libssh2_session_callback_set2(session, LIBSSH2_CALLBACK_SEND, reinterpret_cast<libssh2_cb_generic*>(sendAll));
  libssh2_session_set_blocking(session, 0);

  if (settings & 1)
    afterLogin(session, settings);
  else
    handshake(session);

  untilDone([&] { return libssh2_session_disconnect(session, "done"); });
  libssh2_session_free(session);
  check(liveBlocks == 0, "a session frees every block it allocated", std::to_string(liveBlocks) + " left");
}

}  // namespace tw::fuzz
