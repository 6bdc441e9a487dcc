// The machine that remote work goes to, as ssh, copy and run need it; the
// invocation's context goes beside it.
#pragma once

#include <string>

#include "service/authorized_session.h"

namespace tw::remote {

struct leasedMachine {
  service::authorizedSession session;
  std::string leaseId;  // of a lease that passed the lease test
  std::string hostKey;  // the account's "ssh_host_key": one authorized-keys line, or ""
  // Standard error is a terminal that a person watches, outside JSON mode:
  // lines that only inform may go there.
  bool watched = false;
};

}  // namespace tw::remote
