// The private login folder and its files.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "login/folder.h"

namespace tw::login {

enum class folderCreation { ifMissing, never };

core::status checkDir(const loginFolder& folder, folderCreation creation);
// The login file `name` inside the login folder: written in one step, read
// back trimmed ("" when it is missing), removed.
core::status saveLoginFile(const loginFolder& folder, std::string_view name, std::string_view text);
core::result<std::string> readLoginFile(const loginFolder& folder, std::string_view name);
core::status removeLoginFile(const loginFolder& folder, std::string_view name);

}  // namespace tw::login
