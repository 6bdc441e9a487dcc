// One byte stream carried between a pair of descriptors and the tunnel: what
// arrives on the input goes out through the tunnel, and what the tunnel brings
// goes to the output, unchanged, until either side ends.
#pragma once

#include "core/context.h"
#include "core/error.h"

namespace tw::platform {

class webSocketStream;

// The side that ended a relay in order.
enum class relayEnd {
  local,    // the input ended, or the output's reader went away
  service,  // the service ended the stream
};

// Carries bytes both ways until the input ends, the output's reader goes away
// or the service ends the stream in order: all of these are a normal end.
// A failed tunnel (its dead-path watch included), a descriptor that fails
// otherwise, or ctx's end is an error. A write into the tunnel that fails
// ends the input, and the tunnel's own end decides: the service's close
// that made the write fail is a normal end, and a lost connection fails with
// its cause, not with the write's echo of it. The descriptors are waited on
// as watched_descriptor.h says, their flags left as they are; SIGPIPE is
// ignored meanwhile, so that a reader that has gone fails a write instead.
core::result<relayEnd> relay(const core::context& ctx, webSocketStream& t, int input, int output);

}  // namespace tw::platform
