// Remote exit signals as process statuses.
#pragma once

#include <string_view>

namespace tw::remote::detail {

// The exit status of a remote command ended by the named signal ("KILL"):
// 128 plus the signal's number, or 128 for a name this program does not know.
int signalStatus(std::string_view name);

}  // namespace tw::remote::detail
