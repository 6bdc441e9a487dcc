#include "remote/shell.h"

#include <array>
#include <chrono>
#include <optional>

#include "platform/net/websocket.h"
#include "platform/os/signals.h"
#include "platform/os/terminal.h"
#include "platform/ssh/ssh_session.h"
#include "remote/detail/machine_handshake.h"
#include "remote/detail/signal_status.h"
#include "remote/escapes.h"

namespace tw::remote {

using core::context, core::error, core::outcome, core::result;

namespace {

using namespace std::chrono_literals;
using platform::byteSink;
using platform::byteSource;
using platform::reply;
using platform::windowSize;

constexpr auto handshakeTimeout = 12s;
// The session channel's opening and each request before the command or the
// shell runs: a server that never answers one must not hold the program.
constexpr auto requestTimeout = 12s;
const std::string sshUser = "guest";
const std::string terminalType = "xterm-256color";
// ECHO (opcode 53) set to 1, then the end of the list (opcode 0).
const std::string terminalModes("\x35\x00\x00\x00\x01\x00", 6);
constexpr windowSize fallbackSize{80, 24};

struct signalNumber {
  std::string_view name;
  int number;
};

constexpr std::array<signalNumber, 11> signalNumbers{{
    {"ABRT", 6},
    {"ALRM", 14},
    {"FPE", 8},
    {"HUP", 1},
    {"ILL", 4},
    {"INT", 2},
    {"KILL", 9},
    {"PIPE", 13},
    {"QUIT", 3},
    {"SEGV", 11},
    {"TERM", 15},
}};

std::optional<windowSize> usable(std::optional<windowSize> size) {
  if (size && size->columns >= 1 && size->rows >= 1) return size;
  return std::nullopt;
}

// A non-zero remote status wins over a failed output sink; the sink's
// failure wins over a status of 0.
outcome ending(const platform::remoteEnd& end) {
  if (end.endedHere) return outcome::ok(escapeEndStatus);
  std::optional<int> code;
  if (end.exitSignal) {
    code = detail::signalStatus(*end.exitSignal);
  } else if (end.exitStatus) {
    code = end.exitStatus;
  }
  if (code && *code != 0) return outcome::ok(*code);
  if (end.outputError) return outcome::failed(*end.outputError);
  if (end.transportError) return outcome::failed(*end.transportError);
  if (!code) return outcome::failed(error("wait: remote command exited without exit status or exit signal"));
  return outcome::ok(0);
}

// A step of the session's start that the server did not answer in time says
// which; any other failure stays as it was.
error unanswered(error e, std::string_view step) {
  if (!e.deadlineExceeded || e.cancelled) return e;
  e.message = "ssh: no answer to the " + std::string(step) + " within " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(requestTimeout).count()) + " s";
  return e;
}

outcome waitForEnd(const context& ctx, platform::sshChannel& channel, const sessionStreams& streams) {
  return ending(channel.run(ctx, streams.input, streams.output, streams.errors));
}

outcome runCommand(const context& ctx, platform::sshChannel& channel, const std::string& command,
                   const sessionStreams& streams) {
  auto started = channel.exec(ctx.withTimeout(requestTimeout), command);
  if (!started) return outcome::failed(unanswered(started.error(), "exec request"));
  if (*started == reply::refused) return outcome::failed(error("ssh: command " + command + " failed"));
  return waitForEnd(ctx, channel, streams);
}

// Passes output on and remembers whether a line is left open, so that what
// the program says after the session starts on a line of its own.
class lineTracker : public byteSink {
 public:
  explicit lineTracker(byteSink& next) : next_(next) {}
  result<std::size_t> write(std::string_view block) override {
    auto written = next_.write(block);
    if (written && *written > 0) midLine_ = block[*written - 1] != '\n';
    return written;
  }
  bool midLine() const { return midLine_; }

 private:
  byteSink& next_;
  bool midLine_ = false;
};

// The interactive terminal: raw mode, the escapes and the local size when
// standard input is a terminal, a pseudo-terminal on the remote side, and its
// size kept in step with the local window. Leaving restores the local
// terminal mode after the window follower has stopped.
outcome runTerminal(const context& ctx, platform::sshChannel& channel, const sessionStreams& given, bool watched) {
  lineTracker output(given.output);
  sessionEscapes escapes(given.errors);
  sessionStreams streams{given.input, output, given.errors};
  const byteSource& input = streams.input;
  std::optional<platform::rawMode> raw;
  windowSize size = fallbackSize;
  if (platform::isTerminal(input.fd)) {
    auto entered = platform::rawMode::enter(input.fd);
    if (!entered) return outcome::failed(entered.error());
    raw.emplace(std::move(*entered));
    size = usable(platform::terminalSize(input.fd)).value_or(fallbackSize);
    streams.input.filter = &escapes;
  }

  auto pty = channel.requestPty(ctx.withTimeout(requestTimeout), terminalType, size, terminalModes);
  if (!pty) return outcome::failed(unanswered(pty.error(), "pty-req request"));
  if (*pty == reply::refused) return outcome::failed(error("ssh: pty-req failed"));

  platform::windowFollower follower([&] {
    if (auto now = usable(platform::terminalSize(input.fd))) channel.windowChange(*now);
  });

  auto shell = channel.shell(ctx.withTimeout(requestTimeout));
  if (!shell) return outcome::failed(unanswered(shell.error(), "shell request"));
  if (*shell == reply::refused) return outcome::failed(error("ssh: could not start shell"));
  platform::remoteEnd end = channel.run(ctx, streams.input, streams.output, streams.errors);
  outcome ended = ending(end);
  // An error always follows on standard error; after "~." the notice does only
  // where a person watches, and elsewhere a lone line break would be all it said.
  const bool saysMore = ended.err || (ended.code == escapeEndStatus && watched);
  if (saysMore && output.midLine()) (void)platform::writeWhole(given.errors, "\r\n");
  if (end.endedHere && watched) (void)platform::writeWhole(given.errors, escapeEndNotice);
  return ended;
}

// What one session runs: the host key it pins (wire form), the command (an
// interactive terminal when empty), its streams, and whether a person watches.
struct sessionPlan {
  const std::string& hostKey;
  const std::string& command;
  const sessionStreams& streams;
  bool watched = false;
};

// Handshake and session over an open tunnel. The connection and the channel
// are released in the reverse order on every way out: the channel is closed,
// then the connection.
outcome runOver(platform::webSocketStream& tunnel, const context& ctx, const sessionPlan& plan) {
  auto connection = detail::handshakeWithMachine(ctx, tunnel, plan.hostKey, platform::firstChannel::session);
  if (!connection) return outcome::failed(connection.error());

  auto channel = (*connection)->openSession(ctx.withTimeout(requestTimeout));
  if (!channel) return outcome::failed(unanswered(channel.error(), "session channel open"));

  if (plan.command.empty()) return runTerminal(ctx, **channel, plan.streams, plan.watched);
  return runCommand(ctx, **channel, plan.command, plan.streams);
}

// Opening, then the session; last the tunnel closes with its close frame,
// briefly after a failure.
outcome connectAndRun(const leasedMachine& machine, const context& ctx, const sessionPlan& plan) {
  auto tunnel = machine.session.openTunnel(ctx, machine.leaseId);
  if (!tunnel) return outcome::failed(tunnel.error());

  outcome ended = runOver(**tunnel, ctx, plan);
  (*tunnel)->close(ended.err ? platform::closeWait::brief : platform::closeWait::full);
  return ended;
}

}  // namespace

std::string shellQuote(std::string_view word) {
  std::string quoted = "'";
  for (char ch : word) {
    if (ch == '\'') {
      quoted += "'\\''";
    } else {
      quoted += ch;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string commandLine(const std::vector<std::string>& words) {
  if (words.size() == 1) return words.front();
  std::string line;
  for (const auto& word : words) {
    if (!line.empty()) line += ' ';
    line += shellQuote(word);
  }
  return line;
}

result<std::unique_ptr<platform::sshConnection>> detail::handshakeWithMachine(const context& ctx,
                                                                             platform::webSocketStream& tunnel,
                                                                             const std::string& hostKey,
                                                                             platform::firstChannel first) {
  return platform::sshConnection::handshake(ctx.withTimeout(handshakeTimeout), tunnel, sshUser, hostKey, first);
}

int detail::signalStatus(std::string_view name) {
  for (const auto& known : signalNumbers)
    if (known.name == name) return 128 + known.number;
  return 128;
}

outcome ssh(const leasedMachine& machine, const context& ctx, const std::string& command,
            const sessionStreams& streams) {
  auto key = machine.hostKey.key();
  if (!key) return outcome::failed(key.error());

  // SIGTERM or SIGHUP ends the invocation like an interrupt would, so that
  // everything is put back on the way out; then its cause, whatever the
  // session made of it, ends the process as the signal itself would have.
  platform::terminationWatch termination(ctx);
  outcome result = connectAndRun(machine, ctx, {key->blob, command, streams, machine.watched});
  if (auto cause = termination.caught()) return outcome::failed(*cause);
  return result;
}

}  // namespace tw::remote
