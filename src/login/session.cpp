#include "login/session.h"

#include <string_view>

#include "core/unicode.h"
#include "login/approval.h"
#include "login/detail/folder_turn.h"
#include "login/store.h"
#include "service/api.h"

namespace tw::login {

using core::context, core::fail, core::result, core::status, core::trimSpace;

namespace {

constexpr std::string_view keyName = "agent.key";
constexpr int staleStatus = 401;

result<sessionState> confirm(const service::client& c, const context& ctx, std::string token) {
  service::authorizedSession login{c, std::move(token)};
  auto account = login.request(ctx, "me");
  if (!account) return fail(account.error());
  return sessionState{std::move(login), std::move(*account)};
}

// Approval starts only against the service this build is meant for, and only
// when it is up.
status checkOnline(const service::client& c, const context& ctx) {
  auto answer = service::requestWithoutLogin(c, ctx, "status");
  if (!answer) return fail(answer.error());
  if (answer->boolean("online") != true || answer->boolean("reference") != c.reference())
    return fail("the Jetson is offline. No file was sent");
  return {};
}

// A new login, approved and saved under the folder's turn. An invocation
// that waited for the turn while another asked for an approval finds that
// login saved and uses it, so that invocations started together show one
// approval address and stay on one account.
result<sessionState> approveNew(const service::client& c, const loginFolder& folder, const context& ctx, bool json,
                                const platform::console& io) {
  if (auto online = checkOnline(c, ctx); !online) return fail(online.error());
  auto turn = detail::folderTurn::take(folder, ctx);
  if (!turn) return fail(turn.error());
  auto saved = readLoginFile(folder, keyName);
  if (!saved) return fail(saved.error());
  if (!saved->empty()) {
    turn->end();
    return confirm(c, ctx, std::move(*saved));
  }
  bool interactive = !json && io.in.onTerminal();
  auto token = approveLogin(c, ctx, newApprovalPrompt(c, interactive, io));
  if (!token) return fail(token.error());
  if (interactive) io.notice("Approved. Continuing in this terminal.\n");
  // Only a token the service confirms is worth keeping.
  auto state = confirm(c, ctx, std::move(*token));
  if (!state) return state;
  if (!saveLoginFile(folder, keyName, state->session.token))
    io.notice("This folder cannot save the login. Approval applies to this command only.\n");
  return state;
}

}  // namespace

result<sessionState> session(const service::client& c, const loginFolder& folder, const context& ctx, bool json,
                             const platform::console& io) {
  // A token from the environment is the caller's choice: used as it is, the
  // login folder left alone.
  if (auto fromEnvironment = io.environment("TARNWICK_TOKEN")) {
    std::string token(trimSpace(*fromEnvironment));
    if (!token.empty()) return confirm(c, ctx, std::move(token));
  }

  auto stored = readLoginFile(folder, keyName);
  if (!stored) return fail(stored.error());
  if (!stored->empty()) {
    auto state = confirm(c, ctx, *stored);
    if (state || !service::refused(state.error(), staleStatus)) return state;
    if (auto removed = removeLoginFile(folder, keyName); !removed) return fail(removed.error());
  }
  return approveNew(c, folder, ctx, json, io);
}

}  // namespace tw::login
