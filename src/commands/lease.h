// Leases: the one the account holds, taking one, the test a lease must pass
// before remote work runs on it, and ending one.
#pragma once

#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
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

// The account state's "lease" when it is an object.
std::optional<leaseRecord> currentLease(const core::jsonObject& account);

// A lease request for the account's machine ("" when it has none).
core::result<leaseRecord> takeLease(const service::authorizedSession& session, const core::context& ctx,
                              const std::string& accountMachine);

// The lease test: "machine" a machine ID (the account's, when it has one) and
// "id" a non-empty string; "unexpected machine response" otherwise.
core::result<lease> acceptLease(const leaseRecord& record, const std::string& accountMachine);

// Ends the lease under a deadline of its own, so that an interrupt during
// "stop" does not cut it short. A lease the service has already ended counts
// as ended.
core::status endLease(const service::authorizedSession& session, const leaseRecord& record);

}  // namespace tw::commands
