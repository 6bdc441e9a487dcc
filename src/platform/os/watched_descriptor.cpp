/*
 * Reads once, straight into a string's own buffer.
 */
#include "platform/os/watched_descriptor.h"

namespace tw::platform {

core::result<std::optional<std::size_t>> readInto(watchedDescriptor& from, std::string& block, std::size_t most) {
  core::result<std::optional<std::size_t>> got = std::nullopt;
  block.resize_and_overwrite(most, [&](char* into, std::size_t room) {
    got = from.readSome(std::span<char>(into, room));
    // End, not ready and failure all leave length 0; only `got` tells them apart.
    return got && *got ? **got : 0;
  });
  return got;
}

}  // namespace tw::platform
