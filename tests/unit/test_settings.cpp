// Unit tests link the modules without a program; these are their build-time settings.
#include "settings.h"

namespace tw::settings {

const std::string_view origin = "https://service.tarnwick.invalid";
const std::string_view testPort = "";

}  // namespace tw::settings
