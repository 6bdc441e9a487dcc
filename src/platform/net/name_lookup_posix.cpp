/*
 * Limits host lookups to the services built into the C library, by configuring glibc's "hosts"
 * entry once from what /etc/nsswitch.conf lists.
 */
#include "platform/net/name_lookup.h"

#include <fcntl.h>
#include <nss.h>
#include <sys/auxv.h>

#include "core/nsswitch.h"
#include "platform/os/files.h"

namespace tw::platform {

using core::builtInHostServices;

void keepHostLookupBuiltIn() {
  static const bool configured = [] {
    // Nonzero when a dynamic loader started the program: lookups then stay as the system
    // configured them.
    if (::getauxval(AT_BASE) != 0) return false;
    constexpr const char* path = "/etc/nsswitch.conf";
    fileDescriptor file(::open(path, O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return false;
    auto conf = readUpTo(file.get(), 64 * 1024, path);
    if (!conf) return false;
    auto services = builtInHostServices(*conf);
    return services && ::__nss_configure_lookup("hosts", services->c_str()) == 0;
  }();
  (void)configured;
}

}  // namespace tw::platform
