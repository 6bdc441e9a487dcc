#include "login/known_hosts.h"

#include <cerrno>
#include <vector>

#include "core/codec.h"
#include "core/path.h"
#include "core/patterns.h"
#include "login/detail/folder_turn.h"
#include "login/private_file.h"
#include "login/store.h"
#include "platform/os/files.h"

namespace tw::login {

using core::fail, core::result, core::status, core::entryIn, core::context, core::publicKey;
namespace {

// Room for many aliases; a larger file is not one this program wrote.
constexpr std::uint64_t fileLimit = 64 * 1024;
constexpr const char* fileMessage = "known_hosts in the login folder must be a private regular file";
constexpr privateFileRules knownHostsRules{fileLimit, fileLimit, fileMessage};
constexpr std::string_view pinnedType = "ssh-ed25519";

std::string_view aliasOf(std::string_view line) { return line.substr(0, line.find(' ')); }

bool isProgramAlias(std::string_view alias) { return alias == programHostAlias || core::isMachineId(alias); }

// A line exactly as knownHostLine writes it, for one of the program's aliases.
bool isProgramLine(std::string_view line) {
  auto alias = aliasOf(line);
  if (alias.size() == line.size() || !isProgramAlias(alias)) return false;
  auto key = core::readAuthorizedKey(line.substr(alias.size() + 1));
  return key && key->type == pinnedType && knownHostLine(alias, *key) == line;
}

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

}  // namespace

std::string knownHostsPath(const loginFolder& folder) { return entryIn(folder.path, knownHostsName); }

std::string knownHostLine(std::string_view alias, const publicKey& key) {
  return std::string(alias) + " " + key.type + " " + core::encodeBase64(key.blob);
}

std::string knownHostsWith(std::string_view current, std::string_view line) {
  std::string_view alias = aliasOf(line);
  std::string text;
  bool placed = false;
  for (auto kept : linesOf(current)) {
    if (!isProgramLine(kept)) continue;
    if (aliasOf(kept) == alias) {
      if (placed) continue;
      kept = line;
      placed = true;
    }
    text.append(kept);
    text += '\n';
  }
  if (!placed) {
    text.append(line);
    text += '\n';
  }
  return text;
}

status pinKnownHost(const loginFolder& folder, const context& ctx, std::string_view alias, const publicKey& key) {
  if (auto checked = checkDir(folder, folderCreation::ifMissing); !checked) return checked;
  // Clients that pin other aliases at the same moment take turns, so that
  // none writes its file over a line that another has just added.
  auto turn = detail::folderTurn::take(folder, ctx);
  if (!turn) return fail(turn.error());
  auto path = knownHostsPath(folder);
  auto current = readPrivateFile(path, knownHostsRules);
  if (!current) return fail(current.error());
  std::string wanted = knownHostsWith(*current, knownHostLine(alias, key));
  // Concurrent clients of one alias find the line in place and leave the file be.
  if (*current == wanted) return {};
  return writePrivateFile(path, wanted, platform::existingTarget::replace);
}

}  // namespace tw::login
