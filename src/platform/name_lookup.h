// Host name lookup in a statically linked program.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tw::platform {

// The hosts line of nsswitch.conf text with only the services that the C
// library carries itself (files, dns), in their order and each with the
// actions written after it; "files dns" when the line keeps none of them, and
// nothing when it names no other service (or there is no hosts line).
std::optional<std::string> builtInHostServices(std::string_view conf);

// A statically linked program cannot use the name service modules that
// /etc/nsswitch.conf may name besides files and dns (myhostname, mdns4_minimal,
// resolve, ...): each is a shared library built for the system's own C
// library, and loading one aborts the program. Such a program (one started
// without a dynamic loader) keeps to the two services inside its C library.
// Called before every lookup; it configures once.
void keepHostLookupBuiltIn();

}  // namespace tw::platform
