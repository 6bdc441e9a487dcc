#include "remote/leased_machine.h"

namespace tw::remote {

using core::fail, core::publicKey, core::readAuthorizedKey, core::result;

machineHostKey::machineHostKey(std::string_view line, int) {
  auto read = readAuthorizedKey(line);
  if (read && read->type == "ssh-ed25519") key_ = std::move(*read);
}

result<publicKey> machineHostKey::key() const {
  if (!key_) return fail("invalid workspace host key");
  return *key_;
}

}  // namespace tw::remote
