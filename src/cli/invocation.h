// The parsed command line.
#pragma once

#include <string>
#include <vector>

namespace tw {

struct invocation {
  std::string command;  // ssh, exec, new, resume, list, info, stop, scp or file
  std::string machine;  // the machine ID named on the command line, or ""
  std::string script;   // for "file": the script path as typed
  std::vector<std::string> args;
  bool json = false;    // the first word was "--json"
};

}  // namespace tw
