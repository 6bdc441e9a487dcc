#include "platform/os/streams.h"

#include <optional>
#include <string>

#include "core/unicode.h"
#include "platform/os/detail/console_windows.h"
#include "platform/os/detail/write_loop.h"
#include "platform/os/watched_descriptor.h"

namespace tw::platform {

using core::fail, core::result;
using detail::consoleModeHeld, detail::utf8OutputHeld;

// A console gets UTF-8, and VT sequences (the progress line's, the remote
// side's), while the sink lives; a line feed still returns the carriage
// there, as a terminal's output processing does.
struct descriptorSink::impl {
  impl(int fd, std::string_view name) : fd(fd), name(name) {
    HANDLE handle = detail::handleOf(fd);
    if (!detail::isConsole(handle)) return;
    codePage.emplace();
    auto held = consoleModeHeld::take(handle, ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING, 0, name);
    if (held) vtMode.emplace(std::move(*held));
    console = true;
  }
  ~impl() {
    // A character whose end never came goes as it is.
    if (!partial.empty()) (void)detail::writeEverything(partial, [this](std::string_view rest) { return writeSome(rest); });
  }

  result<std::size_t> writeSome(std::string_view rest) {
    if (!descriptor) descriptor.emplace(fd, watchedDescriptor::access::write, name);
    auto n = descriptor->writeSome(rest);
    if (!n) return fail(n.error());
    return n->value_or(0);
  }

  // The console takes whole characters only: what a block ends with of a
  // character waits for the rest, in the next block.
  result<std::size_t> writeToConsole(std::string_view block) {
    detail::seeConsoleOutput(block);
    partial += block;
    std::size_t whole = core::wholeCharactersLength(partial);
    auto written = detail::writeEverything(std::string_view(partial).substr(0, whole),
                                           [this](std::string_view rest) { return writeSome(rest); });
    partial.erase(0, whole);
    if (!written) {
      partial.clear();
      return fail(written.error());
    }
    return block.size();
  }

  int fd;
  std::string_view name;
  bool console = false;
  std::optional<utf8OutputHeld> codePage;
  std::optional<consoleModeHeld> vtMode;
  std::string partial;
  std::optional<watchedDescriptor> descriptor;  // made at the first write
};

descriptorSink::descriptorSink(int fd, std::string_view name) : impl_(std::make_unique<impl>(fd, name)) {}
descriptorSink::~descriptorSink() = default;

result<std::size_t> descriptorSink::write(std::string_view block) {
  if (impl_->console) return impl_->writeToConsole(block);
  auto written = detail::writeEverything(block, [this](std::string_view rest) { return impl_->writeSome(rest); });
  if (!written) return fail(written.error());
  return block.size();
}

}  // namespace tw::platform
