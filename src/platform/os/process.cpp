/*
 * Builds environment look-ups: one reads the live environment at each call, the other answers for
 * its secrets from a map filled once.
 */
#include "platform/os/process.h"

#include <map>
#include <memory>

#include "platform/os/detail/environment.h"

namespace tw::platform {

environmentLookup processEnvironment() { return [](const char* name) { return environment(name); }; }

environmentLookup processEnvironmentTaking(std::initializer_list<const char*> secrets) {
  // Shared because copying a std::function copies its target: all copies use one map.
  auto taken = std::make_shared<std::map<std::string, std::optional<std::string>>>();
  for (const char* name : secrets) {
    (*taken)[name] = environment(name);
    detail::removeFromEnvironment(name);
  }
  return [taken](const char* name) {
    if (auto found = taken->find(name); found != taken->end()) return found->second;
    return environment(name);
  };
}

}  // namespace tw::platform
