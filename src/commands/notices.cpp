#include "commands/notices.h"

#include <array>
#include <chrono>
#include <ctime>

namespace tw::commands {
namespace {

// Reads `count` decimal digits at `at` of `text`.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// The lease's end as local time, or none when the end is not a time stamp.
std::optional<std::string> localEnd(const lease& held) {
  const std::string* stamp = held.expiresAt.get<std::string>();
  if (stamp == nullptr) return std::nullopt;
  return localTime(*stamp);
}

// " until 2030-01-01 01:00 CET", or nothing when the end is not a time stamp.
std::string untilText(const lease& held) {
  auto local = localEnd(held);
  return local ? " until " + *local : "";
}

// The offset from UTC at the end of a stamp, in seconds: "Z", "+01:00", "-05:30".
std::optional<long> zoneOffset(std::string_view zone) {
  if (zone == "Z" || zone == "z") return 0;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
  auto hours = digits(zone, 1, 2), minutes = digits(zone, 4, 2);
  if (!hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
  long offset = *hours * 3600L + *minutes * 60L;
  return zone[0] == '-' ? -offset : offset;
}

// Where the zone of a stamp begins: after the seconds and any fraction.
std::size_t zoneStart(std::string_view stamp) {
  std::size_t at = 19;
  if (at < stamp.size() && stamp[at] == '.') {
    std::size_t digitsEnd = stamp.find_first_not_of("0123456789", at + 1);
    if (digitsEnd == std::string_view::npos) return stamp.size();
    if (digitsEnd == at + 1) return std::string_view::npos;  // a dot without digits
    at = digitsEnd;
  }
  return at;
}

}  // namespace

std::optional<std::time_t> stampTime(std::string_view stamp) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  constexpr std::array<std::pair<std::size_t, char>, 4> separators{{{4, '-'}, {7, '-'}, {13, ':'}, {16, ':'}}};
  if (stamp.size() < 20 || (stamp[10] != 'T' && stamp[10] != 't')) return std::nullopt;
  for (auto [at, c] : separators)
    if (stamp[at] != c) return std::nullopt;
  std::size_t zoneAt = zoneStart(stamp);
  if (zoneAt >= stamp.size()) return std::nullopt;
  auto offset = zoneOffset(stamp.substr(zoneAt));
  auto year = digits(stamp, 0, 4), month = digits(stamp, 5, 2), day = digits(stamp, 8, 2);
  auto hour = digits(stamp, 11, 2), minute = digits(stamp, 14, 2), second = digits(stamp, 17, 2);
  if (!offset || !year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;
  // The civil calendar of <chrono> counts a day past the month's end (the
  // 31st of February) and a leap second on into the days that follow.
  using namespace std::chrono;
  year_month_day date{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                      std::chrono::day{static_cast<unsigned>(*day)}};
  sys_seconds moment = sys_days{date} + hours{*hour} + minutes{*minute} + seconds{*second};
  return static_cast<std::time_t>(moment.time_since_epoch().count()) - *offset;
}

std::optional<std::string> localTime(std::string_view stamp) {
  auto moment = stampTime(stamp);
  if (!moment) return std::nullopt;
  ::tzset();
  std::tm local{};
  if (::localtime_r(&*moment, &local) == nullptr) return std::nullopt;
  std::array<char, 64> text{};
  std::size_t length = std::strftime(text.data(), text.size(), "%Y-%m-%d %H:%M %Z", &local);
  if (length == 0) return std::nullopt;
  return std::string(text.data(), length);
}

std::string leaseStartedLine(const lease& held) {
  return "Started a lease on " + held.machine + untilText(held) + ". Stop it with ./tarnwick stop.\n";
}

std::string leaseEndingLine(const lease& held, int minutesLeft) {
  std::string left = minutesLeft == 1 ? "1 minute" : std::to_string(minutesLeft) + " minutes";
  auto local = localEnd(held);
  std::string at = local ? ", at " + *local : "";
  return "The lease on " + held.machine + " ends in " + left + at + ". Stop it with ./tarnwick stop.\n";
}

std::string leaseEndedLine(const lease& held) {
  return "The lease on " + held.machine + " has ended: it ran out or was stopped elsewhere.\n";
}

}  // namespace tw::commands
