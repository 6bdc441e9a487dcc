#include "remote/progress.h"

#include <cstdio>

#include "service/safe_text.h"

namespace tw {
namespace {

constexpr auto redrawEvery = std::chrono::milliseconds(100);
constexpr std::size_t nameWidth = 32;
// Back to the start of the line, and the line erased.
constexpr std::string_view clearLine = "\r\x1b[K";

std::string formatted(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string size(double bytes) {
  constexpr double kib = 1024, mib = kib * 1024, gib = mib * 1024;
  if (bytes >= gib) return formatted("%.1f GiB", bytes / gib);
  if (bytes >= mib) return formatted("%.1f MiB", bytes / mib);
  if (bytes >= kib) return formatted("%.1f KiB", bytes / kib);
  return formatted("%.0f B", bytes);
}

std::string duration(double seconds) {
  auto whole = static_cast<long>(seconds + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
  return text;
}

}  // namespace

progressLine::progressLine(platform::byteSink& terminal, std::string name, std::optional<std::uint64_t> total,
                           progressDisplay display)
    : terminal_(terminal), name_(std::move(name)), total_(total), shown_(display == progressDisplay::shown) {
  if (shown_) draw(clock::now());
}

progressLine::~progressLine() {
  if (shown_ && drawn_) (void)platform::writeWhole(terminal_, clearLine);
}

void progressLine::add(std::uint64_t bytes) {
  done_ += bytes;
  if (!shown_) return;
  auto now = clock::now();
  if (now - lastDrawn_ >= redrawEvery) draw(now);
}

void progressLine::draw(clock::time_point now) {
  lastDrawn_ = now;
  drawn_ = true;
  std::string line(clearLine);
  line += render(name_, done_, total_, now - started_);
  (void)platform::writeWhole(terminal_, line);
}

std::string progressLine::render(const std::string& name, std::uint64_t done, std::optional<std::uint64_t> total,
                                 clock::duration elapsed) {
  std::string shownName = safeText(name.size() > nameWidth ? name.substr(0, nameWidth - 3) + "..." : name);
  double seconds = std::chrono::duration<double>(elapsed).count();
  double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  std::string line = shownName + "  " + size(static_cast<double>(done));
  if (total) {
    line += " / " + size(static_cast<double>(*total));
    double share = *total > 0 ? static_cast<double>(done) / static_cast<double>(*total) : 1;
    line += formatted("  %.0f%%", share * 100);
  }
  line += "  " + size(rate) + "/s";
  if (total && rate > 0 && done < *total) line += "  " + duration(static_cast<double>(*total - done) / rate) + " left";
  return line;
}

}  // namespace tw
