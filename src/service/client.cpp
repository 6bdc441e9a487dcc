#include "service/client.h"

#include "core/path.h"
#include "core/text.h"
#include "platform/os/process.h"

namespace tw::service {

using core::fail, core::joinPath, core::portNumber, core::result;

namespace {

// The login folder beside the program file: its directory joined with ".tarnwick".
std::string folderBesideProgram(std::string_view programPath) {
  auto slash = programPath.rfind('/');
  std::string_view directory = slash == std::string_view::npos ? "." : programPath.substr(0, slash);
  if (slash == 0) directory = "/";
  return joinPath(directory, ".tarnwick");
}

}  // namespace

result<client> newClient(std::string_view origin, std::string_view testPort, std::string_view home,
                         std::string_view programPath, std::shared_ptr<platform::httpTransport> http) {
  client made;
  made.dir = home.empty() ? folderBesideProgram(programPath) : std::string(home);
  made.base = std::string(origin);
  if (!testPort.empty()) {
    auto port = portNumber(testPort);
    if (!port) return fail("invalid test target");
    made.base = "http://127.0.0.1:" + std::to_string(*port);
    // The reference service's logins are kept apart from the real ones.
    made.dir = joinPath(made.dir, "test-" + std::string(testPort));
    made.testPort = std::string(testPort);
  }
  made.http = std::move(http);
  return made;
}

result<client> newClient(const buildSettings& built, const platform::environmentLookup& environment) {
  std::string home = environment("TARNWICK_HOME").value_or("");
  std::string programPath;
  if (home.empty()) {
    auto path = platform::executablePath();
    if (!path) return fail(path.error());
    programPath = std::move(*path);
  }
  return newClient(built.origin, built.testPort, home, programPath,
                   platform::newHttpTransport(platform::proxiesFrom(environment)));
}

}  // namespace tw::service
