// Host keys and known_hosts lines that the known_hosts tests share.
#pragma once

#include <string>

#include "core/codec.h"
#include "core/host_key.h"
#include "login/known_hosts.h"

namespace tw::login {

using core::publicKey;

// An ed25519 key in its wire form: the type, then 32 bytes of `fill`.
inline publicKey ed25519(char fill) {
  std::string blob = std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) + std::string(32, fill);
  return {"ssh-ed25519", blob};
}
inline std::string base64Of(char fill) { return core::encodeBase64(ed25519(fill).blob); }

inline const std::string machine = "tw_0123456789abcdef";
inline const std::string keyA = knownHostLine("tarnwick", ed25519('a'));
inline const std::string keyB = knownHostLine("tarnwick", ed25519('b'));
inline const std::string other = knownHostLine(machine, ed25519('o'));

}  // namespace tw::login
