// Host name lookup in a statically linked program.
#pragma once

namespace tw::platform {

// A statically linked program cannot use the name service modules that
// /etc/nsswitch.conf may name besides files and dns (myhostname, mdns4_minimal,
// resolve, ...): each is a shared library built for the system's own C
// library, and loading one aborts the program. Such a program (one started
// without a dynamic loader) keeps to the two services inside its C library.
// Called before every lookup; it configures once. On Windows, whose lookups
// are the system library's own, it does nothing.
void keepHostLookupBuiltIn();

}  // namespace tw::platform
