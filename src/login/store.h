// The private login folder and its files.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "service/client.h"

namespace tw {

enum class folderCreation { ifMissing, never };

status checkDir(const client& c, folderCreation creation);
status save(const client& c, std::string_view name, std::string_view text);
result<std::string> read(const client& c, std::string_view name);
status remove(const client& c, std::string_view name);

}  // namespace tw
