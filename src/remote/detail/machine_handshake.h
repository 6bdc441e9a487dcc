// The SSH handshake with the leased machine over an open tunnel, as every
// session of the program makes it: the user, the pinned key and the 12 s bound.
#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "platform/net/websocket.h"
#include "platform/ssh/ssh_session.h"

namespace tw::remote::detail {

// The handshake under ctx, within 12 s; the server must present `hostKey`
// (wire form). `first` as sshConnection::handshake has it.
core::result<std::unique_ptr<platform::sshConnection>> handshakeWithMachine(
    const core::context& ctx, platform::webSocketStream& tunnel, const std::string& hostKey,
    platform::firstChannel first = platform::firstChannel::any);

}  // namespace tw::remote::detail
