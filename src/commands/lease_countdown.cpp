/*
 * Schedules the warnings as alarms that the countdown owns, each with its line composed in
 * advance. The alarms keep a reference to the sink, so it must outlive them.
 */
#include "commands/lease_countdown.h"

#include <string>

#include "commands/notices.h"

namespace tw::commands {

namespace {

// The line with CR LF ends, on a line of its own after whatever the session printed.
std::string forRawTerminal(const std::string& line) {
  std::string raw = "\r\n";
  for (char c : line) {
    if (c == '\n') raw += '\r';
    raw += c;
  }
  return raw;
}

}  // namespace

std::vector<std::chrono::minutes> leaseWarnings() { return {std::chrono::minutes(10), std::chrono::minutes(1)}; }

leaseCountdown::leaseCountdown(const lease& held, platform::byteSink& err, lineEnds ends) {
  const std::string* stamp = held.expiresAt.get<std::string>();
  auto end = stamp ? stampTime(*stamp) : std::nullopt;
  if (!end) return;
  auto endsAt = std::chrono::system_clock::from_time_t(*end);
  auto now = std::chrono::system_clock::now();
  for (auto left : leaseWarnings()) {
    auto at = endsAt - left;
    // With 5 minutes left at construction, the 10-minute moment is already past and only the
    // 1-minute alarm is set.
    if (at <= now) continue;
    std::string line = leaseEndingLine(held, static_cast<int>(left.count()));
    if (ends == lineEnds::raw) line = forRawTerminal(line);
    // The line is captured by copy because it ends with this iteration; a failed write is ignored.
    alarms_.push_back(std::make_unique<platform::alarm>(at, [&err, line] { (void)platform::writeWhole(err, line); }));
  }
}

}  // namespace tw::commands
