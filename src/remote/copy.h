// File copy to and from the machine.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "cli/copy_paths.h"
#include "core/error.h"
#include "platform/streams.h"
#include "remote/leased_machine.h"
#include "remote/progress.h"

namespace tw {

// Accepts at most `left` bytes in total, refusing a block whole when it would
// go past that.
class limitedWriter : public platform::byteSink {
 public:
  limitedWriter(platform::byteSink& w, std::uint64_t left) : w_(w), left_(left) {}
  result<std::size_t> write(std::string_view block) override;

 private:
  platform::byteSink& w_;
  std::uint64_t left_;
};

// The shell scripts that place an uploaded file and fetch a downloaded one on
// the machine; `size` is the byte count that the upload must deliver.
std::string uploadScript(std::string_view remotePath, std::uint64_t size);
std::string downloadScript(std::string_view remotePath);

// Runs one copy script on the machine with the given input and output: `ssh`
// in the program, a stand-in in tests.
using scriptRunner =
    std::function<outcome(const std::string& script, platform::byteSource input, platform::byteSink& output)>;

// The two directions of a checked copy request, each through `run`; with a
// terminal given, a progress line is drawn on it.
outcome uploadFile(const copyRequest& request, const scriptRunner& run, platform::byteSink* terminal = nullptr);
outcome downloadFile(const copyRequest& request, const scriptRunner& run, platform::byteSink* terminal = nullptr);

// The copy over SSH to the leased machine; the scripts' errors, and the
// progress line when shown, go to `errors`.
outcome copyFile(const leasedMachine& machine, const context& ctx, const copyRequest& request,
                 platform::byteSink& errors, progressDisplay display);

}  // namespace tw
