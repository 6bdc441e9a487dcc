// The login and account state of an invocation.
#pragma once

#include <optional>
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

// The service's status: up, and the service this build is meant for (the
// reference service exactly when a test port is set). Approval starts only then.
core::status checkOnline(const service::client& c, const core::context& ctx);

// Where the token of a login that needs no approval comes from.
enum class tokenOrigin { environment, stored };

struct existingToken {
  std::string token;
  tokenOrigin origin;
};

// TARNWICK_TOKEN's token when it holds one, else the one stored in the login
// folder; nothing when there is neither. It starts no approval and sends nothing.
core::result<std::optional<existingToken>> findToken(const loginFolder& folder, const platform::console& io);

// The token with the account state that `me` gives for it.
core::result<sessionState> confirmLogin(const service::client& c, const core::context& ctx, std::string token);

// The token (TARNWICK_TOKEN's, the one stored in the login folder, or a new
// approval's) with its account state. Notices and the approval prompt go to io.err.
core::result<sessionState> session(const service::client& c, const loginFolder& folder, const core::context& ctx,
                                   bool json, const platform::console& io);

}  // namespace tw::login
