// Leases: the one the account holds, taking one by a command's policy, the
// test a lease must pass before remote work runs on it, the machine it
// leases, and ending one.
#pragma once

#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "platform/os/console.h"
#include "remote/leased_machine.h"
#include "service/authorized_session.h"

namespace tw::commands {

// A lease as the service described it (the account state's "lease" or the
// answer to a lease request), each member as received; null when absent.
struct leaseRecord {
  core::jsonValue id;
  core::jsonValue machine;
  core::jsonValue expiresAt;

  static leaseRecord from(const core::jsonObject& object);
};

// A lease that passed the lease test: remote work runs on it.
struct lease {
  std::string id;
  std::string machine;
  core::jsonValue expiresAt;  // as received
};

// How a command comes by the lease its remote work runs on, when the account
// holds none.
enum class leasePolicy {
  none,        // it does no remote work
  take,        // a lease request for the account's machine
  takeSaved,   // the same, only when the account has a saved machine
  takeOrShare, // a lease request, or the lease that a client started beside it took meanwhile
};

// The lease that remote work runs on, and the machine it leases.
struct heldLease {
  lease held;
  remote::leasedMachine machine;
  bool taken = false;  // by this invocation: the account held none
};

// The account state's "lease" when it is an object.
std::optional<leaseRecord> currentLease(const core::jsonObject& account);

// A lease request for the account's machine ("" when it has none).
core::result<leaseRecord> takeLease(const service::authorizedSession& session, const core::context& ctx,
                              const std::string& accountMachine);

// A lease for a tunnel when the account holds none. Clients that an SSH
// client starts together race to take one: a request that the service
// refuses with 409 looks at the account once more and uses the lease that
// another has taken meanwhile, when there is one; else the refusal stands.
core::result<leaseRecord> takeOrShareLease(const service::authorizedSession& session, const core::context& ctx,
                                           const std::string& accountMachine);

// The lease test: "machine" a machine ID (the account's, when it has one) and
// "id" a non-empty string; "unexpected machine response" otherwise.
core::result<lease> acceptLease(const leaseRecord& record, const std::string& accountMachine);

// The account's lease, or one taken by `policy` (never none) when it holds
// none, passed through the lease test, with its machine and the machine's
// host key checked. A lease costs money, so a person watching the terminal
// (`watched`) hears of a new one.
core::result<heldLease> holdLease(leasePolicy policy, const service::authorizedSession& session,
                                  const core::context& ctx, const core::jsonObject& account, bool watched,
                                  const platform::console& io);

// Ends the lease under a deadline of its own, so that an interrupt during
// "stop" does not cut it short. A lease the service has already ended counts
// as ended.
core::status endLease(const service::authorizedSession& session, const leaseRecord& record);

}  // namespace tw::commands
