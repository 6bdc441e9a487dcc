// File copy to and from the machine.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/os/streams.h"
#include "remote/leased_machine.h"
#include "remote/progress.h"

namespace tw::remote {

// The most a copy moves in either direction, inclusive: 128 MiB.
inline constexpr std::uint64_t copyLimit = 134217728;

enum class copyDirection { upload, download };

// One copy: the paths as the command line made them, the remote one as it is
// sent, and then the local one as checkLocal completed it.
struct copyRequest {
  std::string localPath;   // for a download into a folder, with the remote base name joined
  std::string remotePath;  // for an upload into a folder, with the local base name joined
  copyDirection way = copyDirection::upload;

  bool upload() const { return way == copyDirection::upload; }
};

// The local side held against the file system, the one place that looks at
// it before the copy: a download into an existing folder gets the remote base
// name, and the request comes back when its local side is fit. The upload's
// source is opened again when it is sent, where a change since this check is
// refused.
core::result<copyRequest> checkLocal(copyRequest request);

// Accepts at most `left` bytes in total, refusing a block whole when it would
// go past that.
class limitedWriter : public platform::byteSink {
 public:
  limitedWriter(platform::byteSink& w, std::uint64_t left) : w_(w), left_(left) {}
  core::result<std::size_t> write(std::string_view block) override;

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
    std::function<core::outcome(const std::string& script, platform::byteSource input, platform::byteSink& output)>;

// The two directions of a checked copy request, each through `run`; the
// progress line, when shown, is drawn on `terminal`.
core::outcome uploadFile(const copyRequest& request, const scriptRunner& run, platform::byteSink& terminal,
                   progressDisplay display);
core::outcome downloadFile(const copyRequest& request, const scriptRunner& run, platform::byteSink& terminal,
                     progressDisplay display);

// The copy over SSH to the leased machine; the scripts' errors, and the
// progress line when shown, go to `errors`.
core::outcome copyFile(const leasedMachine& machine, const core::context& ctx, const copyRequest& request,
                 platform::byteSink& errors, progressDisplay display);

}  // namespace tw::remote
