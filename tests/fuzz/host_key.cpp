// The machine's pinned host key: readAuthorizedKey on authorized-keys text.
// An accepted key names a known type inside its own wire form, and the lines
// around the key line follow the reader's contract.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "core/codec.h"
#include "core/host_key.h"
#include "fuzz_check.h"

namespace tw::fuzz {

using core::encodeBase64, core::publicKey, core::readAuthorizedKey;

namespace {

constexpr std::array<std::string_view, 8> knownTypes{
    "ssh-ed25519",         "sk-ssh-ed25519@openssh.com", "ssh-rsa",
    "ssh-dss",             "ecdsa-sha2-nistp256",        "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp521", "sk-ecdsa-sha2-nistp256@openssh.com",
};

// The SSH wire form of a string: a four-byte big-endian length, then the bytes.
std::string wireString(std::string_view text) {
  std::string out;
  auto n = static_cast<std::uint32_t>(text.size());
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(n >> shift & 0xff);
  out.append(text);
  return out;
}

bool sameKey(const std::optional<publicKey>& a, const publicKey& b) {
  return a && a->type == b.type && a->blob == b.blob;
}

void checkKey(std::string_view text, const publicKey& key) {
  check(!key.type.empty(), "an accepted key has a type");
  check(std::find(knownTypes.begin(), knownTypes.end(), key.type) != knownTypes.end(), "the key type is known",
        key.type);
  check(key.blob.starts_with(wireString(key.type)), "the key data starts with its type in wire form", key.type);
  if (key.type == "ssh-ed25519") {
    bool layout = key.blob.size() == 4 + 11 + 4 + 32 && key.blob.substr(15) == wireString(key.blob.substr(19));
    check(layout, "an ed25519 key is its type and one string of 32 bytes");
  }
  // Without padding bits base64 has one spelling, which the line must hold.
  if (key.blob.size() % 3 == 0)
    check(text.find(encodeBase64(key.blob)) != std::string_view::npos, "the key data is spelt in the text");
}

}  // namespace

void fuzzOne(std::string_view input) {
  auto key = readAuthorizedKey(input);
  if (!key) return;
  checkKey(input, *key);

  std::string text(input);
  check(sameKey(readAuthorizedKey("# pinned\n\n  \t\n" + text), *key),
        "blank and comment lines before the key line are skipped");
  // The key line is the last line; nothing, not even an empty line, may follow
  // its own line end.
  if (!text.ends_with('\n')) {
    text += '\n';
    check(sameKey(readAuthorizedKey(text), *key), "the key line may end with a line end");
  }
  check(!readAuthorizedKey(text + "\n"), "an empty line after the key line is refused");
  check(!readAuthorizedKey(text + text), "a second key line is refused");
}

}  // namespace tw::fuzz
