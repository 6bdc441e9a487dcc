// File copy to and from the machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

outcome copyFile(const client& c, const context& ctx, const std::string& token, const jsonObject& account,
                 const jsonObject& lease, const std::vector<std::string>& words);

}  // namespace tw
