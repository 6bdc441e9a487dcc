// The login and account state of an invocation.
#pragma once

#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "login/folder.h"
#include "platform/os/console.h"
#include "service/authorized_session.h"
#include "service/client.h"

namespace tw::login {

struct sessionState {
  service::authorizedSession session;
  core::jsonObject account;  // the `me` answer for that login
};

// The token (TARNWICK_TOKEN's, the one stored in the login folder, or a new
// approval's) with its account state. Notices and the approval prompt go to io.err.
core::result<sessionState> session(const service::client& c, const loginFolder& folder, const core::context& ctx,
                                   bool json, const platform::console& io);

}  // namespace tw::login
