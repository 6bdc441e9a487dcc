// The two OpenSSH client configuration files that `ssh-config --install`
// keeps, edited as text: the user's ~/.ssh/config, which gains one Include
// line at its top and is otherwise left byte for byte, and the program's own
// file beside it, which holds one Host block an alias between marker
// comments, so that a block is found again exactly to be replaced or removed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tw::core {

// The program's own file in ~/.ssh. OpenSSH reads a relative Include of the
// user's configuration from ~/.ssh, wherever a link takes ~/.ssh/config.
inline constexpr std::string_view ownConfigName = "tarnwick.conf";

// The first line of ~/.ssh/config once installed: OpenSSH keeps the first
// value that it reads for a setting, so the hosts must come before any
// `Host *` of the user's.
inline constexpr std::string_view includeLine = "Include tarnwick.conf";

// `config` with the Include line as its first line; as it is when its first
// line is that already.
std::string withIncludeFirst(std::string_view config);

// `config` without its first line when that is the Include line. Any other
// line, an Include of the same file further down included, is the user's and stays.
std::string withoutIncludeFirst(std::string_view config);

// The program's file with `block` (whole lines) between the alias's markers:
// in place of the alias's first block, any later one dropped, or at the end.
// A file whose markers do not pair up is refused, as it cannot be told what
// a block would replace.
result<std::string> withHostBlock(std::string_view file, std::string_view alias, std::string_view block);

// The program's file without any block of the alias.
result<std::string> withoutHostBlock(std::string_view file, std::string_view alias);

// The aliases of the file's blocks, in their order.
result<std::vector<std::string>> hostBlockAliases(std::string_view file);

}  // namespace tw::core
