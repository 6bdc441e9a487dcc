// The approval address as the prompt shows it.
#pragma once

#include <string>

namespace tw::login::detail {

// The address with "/terminal" appended for an interactive invocation.
std::string approvalLink(const std::string& address, bool interactive);

}  // namespace tw::login::detail
