// File copy to and from the machine.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/copy_paths.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "remote/streams.h"
#include "service/client.h"

namespace tw {

inline constexpr std::int64_t copyLimit = 134217728;

// Accepts at most `left` bytes in total, refusing a block whole when it would
// go past that.
class limitedWriter : public byteSink {
 public:
  limitedWriter(byteSink& w, std::int64_t left) : w_(w), left_(left) {}
  result<std::size_t> write(std::string_view block) override;

 private:
  byteSink& w_;
  std::int64_t left_;
};

// The shell scripts that place an uploaded file and fetch a downloaded one on
// the machine; `size` is the byte count that the upload must deliver.
std::string uploadScript(std::string_view remotePath, std::uint64_t size);
std::string downloadScript(std::string_view remotePath);

// Runs one copy script on the machine with the given input and output: `ssh`
// in the program, a stand-in in tests.
using scriptRunner = std::function<outcome(const std::string& script, byteSource input, byteSink& output)>;

// The two directions of a checked copy request, each through `run`.
outcome uploadFile(const copyRequest& request, const scriptRunner& run);
outcome downloadFile(const copyRequest& request, const scriptRunner& run);

outcome copyFile(const client& c, const context& ctx, const std::string& token, const jsonObject& account,
                 const jsonObject& lease, const std::vector<std::string>& words);

}  // namespace tw
