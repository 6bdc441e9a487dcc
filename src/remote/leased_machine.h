// The machine that remote work goes to, as ssh, copy, run and the tunnel need
// it; the invocation's context goes beside it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/host_key.h"
#include "service/authorized_session.h"

namespace tw::remote {

// The account's "ssh_host_key" (one authorized-keys line, or ""), checked
// once when the machine is made: only an ed25519 key is one that SSH and the
// tunnel pin. The check's failure is theirs to report, so that commands that
// never connect (a run, new, resume) leave a bad key alone.
class machineHostKey {
 public:
  // From the line as the account gives it, and implicitly so: a machine is
  // made from the account's text directly.
  machineHostKey(const std::string& line) : key_(checked(line)) {}
  machineHostKey(const char* line) : key_(checked(line)) {}

  // The key, or "invalid workspace host key".
  core::result<core::publicKey> key() const;

 private:
  static std::optional<core::publicKey> checked(std::string_view line);

  std::optional<core::publicKey> key_;
};

struct leasedMachine {
  service::authorizedSession session;
  std::string leaseId;  // of a lease that passed the lease test
  machineHostKey hostKey;
  // Standard error is a terminal that a person watches, outside JSON mode:
  // lines that only inform may go there.
  bool watched = false;
};

}  // namespace tw::remote
