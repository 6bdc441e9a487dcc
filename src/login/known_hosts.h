// The file "known_hosts" in the login folder: the machine's host key as
// OpenSSH's client reads it, one line per host alias, so that OpenSSH's own
// host-key check pins the key that the service publishes.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "login/folder.h"

namespace tw::login {

inline constexpr std::string_view knownHostsName = "known_hosts";

// The file's path in the login folder, as the folder is set.
std::string knownHostsPath(const loginFolder& folder);

// `current` with `line` ("alias type base64") as the one line for its alias,
// in the place of the alias's first line (at the end when it has none); other
// aliases' lines stay as they are and in their order, blank lines go.
std::string knownHostsWith(std::string_view current, std::string_view line);

// Makes the file hold `line` for its alias. The new content replaces the file
// in one step, privately, so that a client reading at the same time sees the
// old file or the new one, never part of one; nothing is written when the
// line is already there alone.
core::status pinKnownHost(const loginFolder& folder, std::string_view line);

}  // namespace tw::login
