// Sinks, script runners and quiet copies that the copy tests share.
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

#include <gtest/gtest.h>

#include "remote/copy.h"

namespace tw::remote {

using core::outcome, core::result;
using platform::byteSink, platform::byteSource;

// Takes each block whole and reports its full size, so a writer never meets a short write or an
// error here.
class recordingSink : public byteSink {
 public:
  result<std::size_t> write(std::string_view block) override {
    data += block;
    return block.size();
  }
  std::string data;
};

// The two directions as a copy without a terminal runs them: no progress line.
inline outcome uploadQuietly(const copyRequest& request, const scriptRunner& run) {
  recordingSink terminal;
  outcome sent = uploadFile(request, run, terminal, progressDisplay::hidden);
  EXPECT_EQ(terminal.data, "");
  return sent;
}
inline outcome downloadQuietly(const copyRequest& request, const scriptRunner& run) {
  recordingSink terminal;
  outcome fetched = downloadFile(request, run, terminal, progressDisplay::hidden);
  EXPECT_EQ(terminal.data, "");
  return fetched;
}

inline void writeWhole(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// ran stays false unless the runner is called, so a test can tell a refusal before the script from
// a script that received no bytes.
struct uploadSeen {
  bool ran = false;
  std::string script;
  std::optional<std::uint64_t> limit;
  std::string bytes;
};

// The runner holds seen by reference, so seen must outlive it, while answer is copied. It reads
// the input to its end before answering, and writes some output that uploadQuietly expects to stay
// off the terminal.
inline scriptRunner recordUpload(uploadSeen& seen, outcome answer = outcome::ok()) {
  return [&seen, answer](const std::string& script, byteSource input, byteSink& out) {
    seen.ran = true;
    seen.script = script;
    seen.limit = input.limit;
    char block[4096];
    ssize_t n;
    while ((n = ::read(input.fd, block, sizeof block)) > 0) seen.bytes.append(block, static_cast<std::size_t>(n));
    EXPECT_TRUE(out.write("remote chatter is discarded"));
    return answer;
  };
}

}  // namespace tw::remote
