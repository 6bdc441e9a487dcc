#include "login/folder.h"

#include "core/path.h"

namespace tw::login {

using core::entryIn, core::fail, core::folderOf, core::joinPath, core::result;

// The program's path is resolved, so nothing in it needs cleaning; and
// cleaning would make a Windows network path (//server/share/...) a path of
// the current drive.
std::string homeFolder(std::string_view home, std::string_view programPath) {
  return home.empty() ? entryIn(folderOf(programPath), ".tarnwick") : std::string(home);
}

loginFolder loginFolderFor(std::string_view testPort, std::string_view home, std::string_view programPath) {
  std::string path = homeFolder(home, programPath);
  if (!testPort.empty()) path = joinPath(path, "test-" + std::string(testPort));
  return {std::move(path)};
}

result<loginFolder> loginFolderFor(std::string_view testPort, const platform::environmentLookup& environment) {
  std::string home = environment("TARNWICK_HOME").value_or("");
  std::string programPath;
  if (home.empty()) {
    auto path = platform::executablePath();
    if (!path) return fail(path.error());
    programPath = std::move(*path);
  }
  return loginFolderFor(testPort, home, programPath);
}

}  // namespace tw::login
