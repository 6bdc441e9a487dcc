// The SSH handshake with the leased machine, as every session of the
// program makes it over the machine's tunnel.
#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "platform/ssh/ssh_session.h"

namespace tw::remote::detail {

// As the user "guest", the machine presenting exactly `hostKey` (wire form),
// within the handshake's own 12 s.
core::result<std::unique_ptr<platform::sshConnection>> loginToMachine(const core::context& ctx,
                                                                      platform::webSocketStream& tunnel,
                                                                      const std::string& hostKey);

}  // namespace tw::remote::detail
