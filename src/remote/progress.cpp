#include "remote/progress.h"

#include <cstdio>
#include <vector>

#include "core/safe_text.h"
#include "core/text.h"
#include "core/unicode.h"
#include "platform/os/terminal.h"

namespace tw::remote {

using core::columnWidth, core::decodeUtf8, core::decodedChar, core::formatNumber, core::safeLine;

namespace {

constexpr auto redrawEvery = std::chrono::milliseconds(100);
constexpr int standardError = 2;
constexpr int fallbackColumns = 80;
// The name takes at most this many columns, so that the figures stay in view
// on a wide terminal, and at least this many before figures are left out.
constexpr int widestName = 32;
constexpr int narrowestName = 8;
constexpr std::string_view gap = "  ";
constexpr std::string_view ellipsis = "...";
// Back to the start of the line, and the line erased.
constexpr std::string_view clearLine = "\r\x1b[K";

std::string size(double bytes) {
  constexpr double kib = 1024, mib = kib * 1024, gib = mib * 1024;
  if (bytes >= gib) return formatNumber("%.1f GiB", bytes / gib);
  if (bytes >= mib) return formatNumber("%.1f MiB", bytes / mib);
  if (bytes >= kib) return formatNumber("%.1f KiB", bytes / kib);
  return formatNumber("%.0f B", bytes);
}

std::string duration(double seconds) {
  auto whole = static_cast<long>(seconds + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
  return text;
}

// One character of the name as shown, and the columns it takes.
struct shownChar {
  std::string text;
  int columns;
};

// The name character by character, each made printable on one line: a
// character that is not shown as itself becomes its \u escape, which is
// never cut apart.
std::vector<shownChar> shownName(std::string_view name) {
  std::vector<shownChar> shown;
  while (!name.empty()) {
    decodedChar d = decodeUtf8(name);
    std::string text = safeLine(name.substr(0, d.length));
    bool escaped = text.starts_with("\\u");
    shown.push_back({text, escaped ? static_cast<int>(text.size()) : columnWidth(d.code)});
    name.remove_prefix(d.length);
  }
  return shown;
}

int columnsOf(const std::vector<shownChar>& chars) {
  int total = 0;
  for (const auto& c : chars) total += c.columns;
  return total;
}

// The name in at most `room` columns; a longer one is cut between characters
// (a combining mark stays with the character before it) and ends in "...".
struct fittedName {
  std::string text;
  int columns = 0;
};

fittedName fitted(const std::vector<shownChar>& chars, int room) {
  bool whole = columnsOf(chars) <= room;
  int dots = whole || room < static_cast<int>(ellipsis.size()) * 2 ? 0 : static_cast<int>(ellipsis.size());
  fittedName out;
  for (const auto& c : chars) {
    if (out.columns + c.columns > room - dots) break;
    out.text += c.text;
    out.columns += c.columns;
  }
  if (!whole && dots > 0) {
    out.text += ellipsis;
    out.columns += dots;
  }
  return out;
}

std::string joined(const std::vector<std::string>& pieces, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += gap;
    out += pieces[i];
  }
  return out;
}

}  // namespace

std::optional<int> standardErrorColumns() {
  auto size = platform::terminalSize(standardError);
  if (!size) return std::nullopt;
  return size->columns;
}

progressLine::progressLine(platform::byteSink& terminal, std::string name, std::optional<std::uint64_t> total,
                           progressDisplay display, columnCount columns)
    : terminal_(terminal),
      name_(std::move(name)),
      total_(total),
      display_(display),
      columns_(std::move(columns)) {
  if (display_ == progressDisplay::shown) draw(clock::now());
}

progressLine::~progressLine() {
  if (drawn_) (void)platform::writeWhole(terminal_, clearLine);
}

void progressLine::add(std::uint64_t bytes) {
  done_ += bytes;
  if (display_ == progressDisplay::hidden) return;
  auto now = clock::now();
  if (now - lastDrawn_ >= redrawEvery) draw(now);
}

void progressLine::draw(clock::time_point now) {
  lastDrawn_ = now;
  drawn_ = true;
  std::string line(clearLine);
  line += render(name_, done_, total_, now - started_, columns_ ? columns_() : std::nullopt);
  (void)platform::writeWhole(terminal_, line);
}

std::string progressLine::render(const std::string& name, std::uint64_t done, std::optional<std::uint64_t> total,
                                 clock::duration elapsed, std::optional<int> columns) {
  // The figures, the most wanted first: a narrow terminal loses them from the end.
  std::vector<std::string> figures{size(static_cast<double>(done))};
  if (total) {
    figures.front() += " / " + size(static_cast<double>(*total));
    double share = *total > 0 ? static_cast<double>(done) / static_cast<double>(*total) : 1;
    figures.push_back(formatNumber("%.0f%%", share * 100));
  }
  double seconds = std::chrono::duration<double>(elapsed).count();
  double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  figures.push_back(size(rate) + "/s");
  if (total && rate > 0 && done < *total)
    figures.push_back(duration(static_cast<double>(*total - done) / rate) + " left");

  // A line as wide as the terminal would leave the cursor at its edge, where
  // some terminals wrap: the line keeps the last column free.
  int width = (columns && *columns > 0 ? *columns : fallbackColumns) - 1;
  auto chars = shownName(name);
  int wanted = std::min(narrowestName, columnsOf(chars));
  std::size_t kept = figures.size();
  auto roomForName = [&] {
    return width - static_cast<int>(gap.size()) - static_cast<int>(joined(figures, kept).size());
  };
  while (kept > 1 && roomForName() < wanted) --kept;
  std::string rest = std::string(gap) + joined(figures, kept);
  int room = roomForName();
  if (room >= wanted) return fitted(chars, std::min(room, widestName)).text + rest;
  // Not even the size fits beside a short name: the name, and the bytes done
  // when they fit.
  auto shown = fitted(chars, std::min(width, widestName));
  std::string doneSoFar = std::string(gap) + size(static_cast<double>(done));
  if (shown.columns + static_cast<int>(doneSoFar.size()) <= width) shown.text += doneSoFar;
  return shown.text;
}

}  // namespace tw::remote
