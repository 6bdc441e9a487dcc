/*
 * Turns a line that does not parse and a key of another type into the same empty value, which
 * key() reports with one message.
 */
#include "remote/leased_machine.h"

namespace tw::remote {

using core::fail, core::publicKey, core::readAuthorizedKey, core::result;

std::optional<publicKey> machineHostKey::checked(std::string_view line) {
  auto read = readAuthorizedKey(line);
  if (read && read->type == "ssh-ed25519") return read;
  return std::nullopt;
}

result<publicKey> machineHostKey::key() const {
  if (!key_) return fail("invalid workspace host key");
  return *key_;
}

}  // namespace tw::remote
