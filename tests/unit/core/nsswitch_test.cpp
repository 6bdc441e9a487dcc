/*
 * Checks how the hosts line of an nsswitch.conf text is cut down to the files and dns services.
 */
#include "core/nsswitch.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tw::core {
namespace {

// No services means that the text gives no reason for a change.
struct hostsCase {
  const char* conf;
  std::optional<std::string> services;
};

TEST(builtInHostServices, keepsFilesAndDnsInTheirOrderWithTheirActions) {
  // A bracketed action belongs to the service before it and is kept or dropped with it. If neither
  // files nor dns is left, as with "resolve myhostname", the answer is "files dns".
  const hostsCase cases[] = {
      {"hosts: files dns\n", std::nullopt},  // nothing to change
      {"passwd: files\n", std::nullopt},     // no hosts line
      {"", std::nullopt},
      {"hosts: files myhostname dns\n", "files dns"},
      {"hosts:\tfiles mdns4_minimal [NOTFOUND=return] dns\n", "files dns"},
      {"hosts: myhostname [NOTFOUND=return] dns files\n", "dns files"},
      {"hosts: files [SUCCESS=return] resolve dns [!UNAVAIL=return]\n", "files [SUCCESS=return] dns [!UNAVAIL=return]"},
      {"hosts: resolve myhostname\n", "files dns"},
      {"# hosts: resolve\n  hosts: files mymachines # later words are a comment dns\n", "files"},
      {"hosts: files resolve\r\nnetworks: files\n", "files"},
  };
  for (const auto& c : cases) EXPECT_EQ(builtInHostServices(c.conf), c.services) << c.conf;
}

}  // namespace
}  // namespace tw::core
