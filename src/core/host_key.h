// The machine's pinned SSH host key, read from one authorized-keys line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tw::core {

struct publicKey {
  std::string type;  // as named inside the key data, e.g. "ssh-ed25519"
  std::string blob;  // the key's wire form, as the server presents it
};

// Reads authorized-keys text: blank lines, "#" lines and lines without a
// readable key are skipped; the first line with a readable key is taken, with
// an optional options field before the key type word and an optional comment
// after the key. Nothing may follow that line's own line end. Nothing is
// returned when the text does not hold exactly that.
std::optional<publicKey> readAuthorizedKey(std::string_view text);

}  // namespace tw::core
