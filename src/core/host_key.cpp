#include "core/host_key.h"

#include <array>
#include <cstdint>

#include "core/codec.h"

namespace tw::core {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::size_t findBlank(std::string_view s) { return s.find_first_of(" \t"); }

// The length-prefixed strings of the SSH wire format.
class wireReader {
 public:
  explicit wireReader(std::string_view data) : rest_(data) {}
  std::optional<std::string_view> string() {
    if (rest_.size() < 4) return std::nullopt;
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n = n << 8 | static_cast<unsigned char>(rest_[i]);
    rest_.remove_prefix(4);
    if (n > rest_.size()) return std::nullopt;
    auto s = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return s;
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// How a key of each known type is laid out after its type name: how many
// strings follow, and what the first of them must be.
struct keyLayout {
  std::string_view type;
  int fields;
  std::size_t firstSize;        // 0: any size
  std::string_view firstValue;  // empty: any value
};

constexpr std::array<keyLayout, 8> layouts{{
    {"ssh-ed25519", 1, 32, ""},
    {"sk-ssh-ed25519@openssh.com", 2, 32, ""},
    {"ssh-rsa", 2, 0, ""},
    {"ssh-dss", 4, 0, ""},
    {"ecdsa-sha2-nistp256", 2, 0, "nistp256"},
    {"ecdsa-sha2-nistp384", 2, 0, "nistp384"},
    {"ecdsa-sha2-nistp521", 2, 0, "nistp521"},
    {"sk-ecdsa-sha2-nistp256@openssh.com", 3, 0, "nistp256"},
}};

// The type named inside a key blob when the blob is laid out as that type
// demands, with nothing after it.
std::optional<std::string> keyType(std::string_view blob) {
  wireReader reader(blob);
  auto type = reader.string();
  if (!type) return std::nullopt;
  for (const auto& layout : layouts) {
    if (layout.type != *type) continue;
    for (int i = 0; i < layout.fields; ++i) {
      auto field = reader.string();
      if (!field) return std::nullopt;
      if (i == 0 && layout.firstSize != 0 && field->size() != layout.firstSize) return std::nullopt;
      if (i == 0 && !layout.firstValue.empty() && *field != layout.firstValue) return std::nullopt;
    }
    if (!reader.done()) return std::nullopt;
    return std::string(*type);
  }
  return std::nullopt;
}

// "<base64 key> [comment]": the part after the type word.
std::optional<publicKey> readKeyField(std::string_view field) {
  field = trim(field);
  auto encoded = field.substr(0, findBlank(field));
  auto blob = decodeBase64(encoded);
  if (!blob) return std::nullopt;
  auto type = keyType(*blob);
  if (!type) return std::nullopt;
  return publicKey{std::move(*type), std::move(*blob)};
}

// Where the options field of a line ends: at the first blank outside double
// quotes (a quote after a backslash does not count).
std::size_t optionsEnd(std::string_view line) {
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (!quoted && (c == ' ' || c == '\t')) return i;
    if (c == '"' && (i == 0 || line[i - 1] != '\\')) quoted = !quoted;
  }
  return line.size();
}

// A line is "[options] type key [comment]"; the type word itself is not
// trusted, the key data names its type.
std::optional<publicKey> readLine(std::string_view line) {
  auto typeEnd = findBlank(line);
  if (typeEnd == std::string_view::npos) return std::nullopt;
  if (auto key = readKeyField(line.substr(typeEnd))) return key;

  auto afterOptions = optionsEnd(line);
  while (afterOptions < line.size() && (line[afterOptions] == ' ' || line[afterOptions] == '\t')) ++afterOptions;
  if (afterOptions == line.size()) return std::nullopt;
  line.remove_prefix(afterOptions);
  typeEnd = findBlank(line);
  if (typeEnd == std::string_view::npos) return std::nullopt;
  return readKeyField(line.substr(typeEnd));
}

}  // namespace

std::optional<publicKey> readAuthorizedKey(std::string_view text) {
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = trim(line.substr(0, line.find('\r')));
    if (line.empty() || line.front() == '#') continue;
    auto key = readLine(line);
    if (!key) continue;
    if (!text.empty()) return std::nullopt;  // not even an empty line may follow
    return key;
  }
  return std::nullopt;
}

}  // namespace tw::core
