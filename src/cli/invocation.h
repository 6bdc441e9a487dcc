// The parsed command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/copy_paths.h"

namespace tw {

struct invocation {
  std::string command;  // ssh, exec, new, resume, list, info, stop, scp or file
  std::string machine;  // the machine ID named on the command line, or ""
  std::string script;   // for "file": the script path as typed
  std::vector<std::string> args;
  std::optional<copyRequest> copy;  // for "scp": the request its two words make
  bool json = false;    // the first word was "--json"
};

}  // namespace tw
