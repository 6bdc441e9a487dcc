/*
 * Checks how the login folder's path is built from a test port, a home and the program's path, all
 * passed in as strings, so that Windows paths can stand in the same table as POSIX ones.
 */
#include "login/folder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>


namespace tw::login {
namespace {

TEST(loginFolderFor, isTheHomeAsSetOrBesideTheProgramWithTheTestPortInside) {
  struct folderCase {
    const char* name;
    // Text and not a number, so that leading zeros reach the folder name: "08080" gives
    // "test-08080".
    std::string testPort;
    std::string home;
    std::string programPath;
    std::string path;
  };
  std::vector<folderCase> cases = {
      {"home used exactly as set", "", "relative/dir/", "/opt/tw/tarnwick", "relative/dir/"},
      {"home is not cleaned or expanded", "", "~/a//./b/", "/opt/tw/tarnwick", "~/a//./b/"},
      {"empty home means beside the program", "", "", "/opt/tw/tarnwick", "/opt/tw/.tarnwick"},
      {"program in the root folder", "", "", "/tarnwick", "/.tarnwick"},
      {"program on a Windows drive", "", "", "C:/Tools/tarnwick.exe", "C:/Tools/.tarnwick"},
      {"program on a Windows network share", "", "", "//server/share/tw/tarnwick.exe", "//server/share/tw/.tarnwick"},
      {"test port joins the relative home", "8080", "relative/dir/", "/opt/tw/tarnwick", "relative/dir/test-8080"},
      {"test port beside the program", "8080", "", "/opt/tw/tarnwick", "/opt/tw/.tarnwick/test-8080"},
      {"leading zeros stay in the folder", "08080", "/h", "/p/t", "/h/test-08080"},
      {"many leading zeros", "0000000000000000080", "/h", "/p/t", "/h/test-0000000000000000080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The joining slash appears just once: "relative/dir/" gives "relative/dir/test-8080", and
    // "/h" gives "/h/test-08080".
    EXPECT_EQ(loginFolderFor(c.testPort, c.home, c.programPath).path, c.path);
  }
}

// The same choice between home and program folder as above, but homeFolder takes no test port, so
// its result has no "test-" folder at the end.
TEST(homeFolder, isTheHomeAsSetOrBesideTheProgramWithNoTestFolder) {
  EXPECT_EQ(homeFolder("relative/dir/", "/opt/tw/tarnwick"), "relative/dir/");
  EXPECT_EQ(homeFolder("", "/opt/tw/tarnwick"), "/opt/tw/.tarnwick");
}

}  // namespace
}  // namespace tw::login
