#include "platform/net/name_lookup.h"

namespace tw::platform {

// Nothing to keep out on Windows: lookups go through the system's own
// ws2_32.dll, which a statically linked program loads like any other, and
// the name services behind it (DNS, the hosts file, the link-local ones)
// are the system's, not modules built against a C library of their own.
void keepHostLookupBuiltIn() {}

}  // namespace tw::platform
