// The private login folder and its files.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "service/client.h"

namespace tw::login {

enum class folderCreation { ifMissing, never };

core::status checkDir(const service::client& c, folderCreation creation);
// The login file `name` inside the login folder: written in one step, read
// back trimmed ("" when it is missing), removed.
core::status saveLoginFile(const service::client& c, std::string_view name, std::string_view text);
core::result<std::string> readLoginFile(const service::client& c, std::string_view name);
core::status removeLoginFile(const service::client& c, std::string_view name);

}  // namespace tw::login
