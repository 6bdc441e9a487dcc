// The file "known_hosts" in the login folder: the machine's host key as
// OpenSSH's client reads it, one line per host alias, so that OpenSSH's own
// host-key check pins the key that the service publishes. The file is the
// program's own: it holds the lines that the program wrote and nothing else.
#pragma once

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/host_key.h"
#include "login/folder.h"

namespace tw::login {

inline constexpr std::string_view knownHostsName = "known_hosts";
// The alias of the machine when none is named; the others are machine IDs.
inline constexpr std::string_view programHostAlias = "tarnwick";

// The file's path in the login folder, as the folder is set.
std::string knownHostsPath(const loginFolder& folder);

// The line that pins `key` for `alias`: "alias ssh-ed25519 base64".
std::string knownHostLine(std::string_view alias, const core::publicKey& key);

// `current` with `line` as the one line for its alias, in the place of the
// alias's first line (at the end when it has none). Of the rest only the
// lines that the program writes for its other aliases stay, as they are and
// in their order: anything else that OpenSSH might apply to an alias (another
// spelling of it, a pattern, a marker such as @revoked, a hashed name) goes,
// and so do blank lines and comments.
std::string knownHostsWith(std::string_view current, std::string_view line);

// Makes the file hold `key` for `alias`, taking the login folder's turn
// (which ends with `ctx`). The new content replaces the file in one step,
// privately, so that a client reading at the same time sees the old file or
// the new one, never part of one; nothing is written when the file already
// holds exactly what it should.
core::status pinKnownHost(const loginFolder& folder, const core::context& ctx, std::string_view alias,
                          const core::publicKey& key);

}  // namespace tw::login
