// The private login folder and its files.
#pragma once

#include <string>
#include <string_view>

#include <sys/stat.h>

#include "core/error.h"
#include "service/client.h"

namespace tw {

// Owned by the effective user and granting nothing to group or others.
bool isPrivate(const struct stat& status);

status checkDir(const client& c, bool create);
status save(const client& c, std::string_view name, std::string_view text);
result<std::string> read(const client& c, std::string_view name);
status remove(const client& c, std::string_view name);

}  // namespace tw
