// The progress line of a copy on a terminal: one line on standard error,
// redrawn at most ten times a second, and cleared when the copy ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/os/streams.h"

namespace tw::remote {

enum class progressDisplay { shown, hidden };

// The columns of the terminal that the line is drawn on, when they are known.
using columnCount = std::function<std::optional<int>()>;
// Those of the terminal on standard error.
std::optional<int> standardErrorColumns();

class progressLine {
 public:
  using clock = std::chrono::steady_clock;

  // `total` when the size is known (an upload); a download shows bytes and rate only.
  // The width is read again at every redraw, so the line follows a resized window.
  progressLine(platform::byteSink& terminal, std::string name, std::optional<std::uint64_t> total,
               progressDisplay display, columnCount columns = standardErrorColumns);
  ~progressLine();  // clears the line
  progressLine(const progressLine&) = delete;
  progressLine& operator=(const progressLine&) = delete;

  void add(std::uint64_t bytes);

  // The line for `done` bytes after `elapsed`, as drawn on a terminal of
  // `columns` (80 when it is not known): on one line, and narrower than the
  // terminal, so that it never wraps; for tests.
  static std::string render(const std::string& name, std::uint64_t done, std::optional<std::uint64_t> total,
                            clock::duration elapsed, std::optional<int> columns);

 private:
  void draw(clock::time_point now);

  platform::byteSink& terminal_;
  std::string name_;
  std::optional<std::uint64_t> total_;
  progressDisplay display_;
  columnCount columns_;
  bool drawn_ = false;  // only ever when shown
  std::uint64_t done_ = 0;
  clock::time_point started_ = clock::now();
  clock::time_point lastDrawn_{};
};

// Counts what passes through for a progress line.
class countingSink : public platform::byteSink {
 public:
  countingSink(platform::byteSink& next, progressLine& progress) : next_(next), progress_(progress) {}
  core::result<std::size_t> write(std::string_view block) override {
    auto written = next_.write(block);
    if (written) progress_.add(*written);
    return written;
  }

 private:
  platform::byteSink& next_;
  progressLine& progress_;
};

// Counts the input on its way to the remote side.
class countingFilter : public platform::inputFilter {
 public:
  explicit countingFilter(progressLine& progress) : progress_(progress) {}
  bool pass(std::string& block) override {
    progress_.add(block.size());
    return false;
  }

 private:
  progressLine& progress_;
};

}  // namespace tw::remote
