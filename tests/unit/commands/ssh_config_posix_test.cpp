/*
 * Hands the block made for Windows to a real OpenSSH client and compares the settings it reports
 * with the paths that went in. Each folder passes through windowsSettings, sshConfigBlock, a file
 * and `ssh -G`, whose output is read back into a map.
 */
#include "commands/ssh_config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/path.h"
#include "support/scratch_folder.h"

#include "windows_ssh_settings.h"

namespace tw::commands {

namespace {

using platform::operatingSystem;

// OpenSSH's reader (the same in Windows' OpenSSH) splits each line into
// words and refuses quotes that do not pair up; `ssh -G` shows what it keeps.
TEST(windowsSshConfigBlock, isReadByOpenSshWithTheCommandLineAsWritten) {
  if (!std::filesystem::exists("/usr/bin/ssh")) GTEST_SKIP() << "no OpenSSH client (openssh-client)";
  testing::scratchFolder dir;
  for (const std::string& folder : {std::string("C:/Users/O'Brien/it's"), std::string("C:/a \"q\" b"),
                                    std::string("C:/#x y"), std::string("//server/'share'/x"),
                                    std::string("C:/100 \xe2\x82\xac/te\\st")}) {
    auto settings = windowsSettings(folder + "/tarnwick.exe", folder + "/.tarnwick");
    auto block = sshConfigBlock(settings, operatingSystem::windows);
    // A double quote is refused when the block is built, so there is nothing for ssh to read.
    if (folder.find('"') != std::string::npos) {
      EXPECT_FALSE(block);
      continue;
    }
    ASSERT_TRUE(block) << block.error().message;
    std::ofstream(dir / "config") << *block;
    // -G prints the settings without connecting, so the ProxyCommand is not run. Errors go to the
    // same file, which the next line shows on failure.
    std::string command = "HOME='" + dir.path() + "' /usr/bin/ssh -G -F '" + (dir / "config") + "' tarnwick >'" +
                          (dir / "shown") + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << testing::contentsOf(dir / "shown");
    std::map<std::string, std::string> shown;
    std::istringstream lines(testing::contentsOf(dir / "shown"));
    // Each line is a lower-case key, a space and the value. Cutting at the first space keeps later
    // spaces in the value. A line without a space ends up as both key and value, since npos + 1 is
    // 0.
    for (std::string line; std::getline(lines, line);) shown[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
    std::string slashed = core::withForwardSlashes(folder);
    EXPECT_EQ(shown["userknownhostsfile"], slashed + "/.tarnwick/known_hosts");
    // The login folder is expected with forward slashes and the program with backslashes, whatever
    // mix the folder began with.
    EXPECT_EQ(shown["proxycommand"], "\"C:\\Windows\\System32\\cmd.exe\" /d /v:off /c set \"TARNWICK_HOME=" + slashed +
                                         "/.tarnwick\" && \"" + core::withBackslashes(folder) + "\\tarnwick.exe\" tunnel");
  }
}

}  // namespace
}  // namespace tw::commands
