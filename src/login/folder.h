// The login folder of an invocation: made once, at the program's entry, and
// handed to what reads or writes it (the token store, known_hosts, the OpenSSH
// configuration).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/os/process.h"

namespace tw::login {

struct loginFolder {
  std::string path;  // as set: TARNWICK_HOME is neither cleaned nor expanded
};

// The folder that TARNWICK_HOME names, from its value ("" when unset) and the
// program's resolved path: the value when it is not empty, else ".tarnwick"
// beside the program file. What a program given this folder as TARNWICK_HOME
// uses as its login folder, whatever its own environment holds.
std::string homeFolder(std::string_view home, std::string_view programPath);

// TARNWICK_HOME when it is set and not empty, else ".tarnwick" beside the
// program file; a test-port build keeps the reference service's logins apart
// from the real ones, in "test-PORT" inside it.
core::result<loginFolder> loginFolderFor(std::string_view testPort, const platform::environmentLookup& environment);

// The same from explicit inputs: TARNWICK_HOME's value ("" when unset) and
// the program's resolved path.
loginFolder loginFolderFor(std::string_view testPort, std::string_view home, std::string_view programPath);

}  // namespace tw::login
