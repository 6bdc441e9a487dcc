#include "login/approval.h"

#include "core/codec.h"
#include "core/json.h"
#include "login/detail/approval_link.h"
#include "platform/os/crypto.h"
#include "platform/os/loop.h"
#include "platform/os/process.h"
#include "service/api.h"

namespace tw::login {

using core::context, core::encodeHex, core::fail, core::jsonObject, core::result;

namespace {

constexpr std::size_t proofBytes = 32;
constexpr std::size_t codeBytes = 8;
constexpr auto claimPace = std::chrono::milliseconds(1500);
constexpr int pendingStatus = 403;

bool setAndNotEmpty(const platform::environmentLookup& environment, const char* name) {
  auto value = environment(name);
  return value && !value->empty();
}

// A browser on the user's own desktop only: not from inside an SSH login,
// and never for a test service.
bool mayOpenBrowser(bool interactive, bool testService, const platform::environmentLookup& environment) {
  return interactive && !testService && !setAndNotEmpty(environment, "SSH_CONNECTION") &&
         !setAndNotEmpty(environment, "SSH_TTY");
}

}  // namespace

// The code names the proof without revealing it.
std::string approvalCode(const std::string& proof) {
  return encodeHex(platform::sha256(proof).substr(0, codeBytes));
}

std::string detail::approvalLink(const std::string& address, bool interactive) {
  return interactive ? address + "/terminal" : address;
}

approvalPrompt newApprovalPrompt(const service::client& c, bool interactive, const platform::console& io) {
  bool testService = c.reference();
  return [interactive, testService, &io](const std::string& address) {
    auto link = detail::approvalLink(address, interactive);
    // One write, so the two lines stay together.
    io.notice("Approve in your browser. This command will continue here.\n" + link + "\n");
    if (mayOpenBrowser(interactive, testService, io.environment)) (void)platform::openInBrowser(link);
  };
}

result<std::string> approveLogin(const service::client& c, const context& ctx, const approvalPrompt& prompt) {
  auto random = platform::randomBytes(proofBytes);
  if (!random) return fail(random.error());
  auto proof = encodeHex(*random);
  prompt(c.base + "/#approve/" + approvalCode(proof));

  auto approvalCtx = ctx.withTimeout(approvalDeadline);
  jsonObject body;
  body.set("proof", proof);
  for (;;) {
    if (!platform::sleepFor(approvalCtx, claimPace)) {
      if (auto cause = ctx.cancelCause()) return fail(*cause);
      return fail(approvalTimeoutMessage);
    }
    auto answer = service::requestWithoutLogin(c, approvalCtx, "claim", body);
    if (!answer) {
      if (service::refused(answer.error(), pendingStatus)) continue;
      return fail(answer.error());
    }
    auto token = service::textMember(*answer, "token");
    if (token.find(".agent.") == std::string::npos) return fail("agent approval failed");
    return token;
  }
}

}  // namespace tw::login
