/*
 * Gives the shared write loop a callback that offers the remaining bytes to the sink.
 */
#include "platform/os/streams.h"

#include "platform/os/detail/write_loop.h"

namespace tw::platform {

core::status writeWhole(byteSink& sink, std::string_view block) {
  return detail::writeEverything(block, [&sink](std::string_view rest) { return sink.write(rest); });
}

}  // namespace tw::platform
