/*
 * Checks the OpenSSH host block as text, for POSIX and for Windows, along with the folder it is
 * installed in and the alias it goes by. A path in the block is read by several programs in turn:
 * OpenSSH splits the line and expands its tokens, then a shell or cmd.exe splits the command. The
 * expected strings therefore show the quoting for all of these readers at once, and a path that
 * one of them would alter is refused with advice instead.
 */
#include "commands/ssh_config.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/installed_ssh_config.h"
#include "core/path.h"

#include "windows_ssh_settings.h"

namespace tw::commands {

namespace {

using platform::operatingSystem;

TEST(sshConfigBlock, setsEverySettingForTheDefaultHost) {
  // The first field is the machine id. Left empty, the host and its key alias are both "tarnwick"
  // and the tunnel command gets no argument.
  sshConfigSettings settings{"", "/opt/tw/tarnwick", "/opt/tw/.tarnwick", "/opt/tw/.tarnwick/known_hosts"};
  // HostKeyAlias is the name that ssh looks up in UserKnownHostsFile, and StrictHostKeyChecking
  // yes refuses a host without an entry there. The known_hosts file thus needs a key under exactly
  // this alias.
  EXPECT_EQ(sshConfigBlock(settings, operatingSystem::posix).value(),
            "Host tarnwick\n"
            "  User guest\n"
            "  HostKeyAlias tarnwick\n"
            "  UserKnownHostsFile \"/opt/tw/.tarnwick/known_hosts\"\n"
            "  StrictHostKeyChecking yes\n"
            "  ProxyCommand env TARNWICK_HOME='/opt/tw/.tarnwick' '/opt/tw/tarnwick' tunnel\n");
}

TEST(sshConfigBlock, namesTheMachineInTheHostAndTheTunnel) {
  std::string block =
      sshConfigBlock({"tw_0123456789abcdef", "/opt/tarnwick", "/l", "/l/known_hosts"}, operatingSystem::posix).value();
  // The id must agree in all three places: the host the user types, the name the key is looked up
  // by, and the machine the tunnel goes to.
  EXPECT_NE(block.find("Host tw_0123456789abcdef\n"), std::string::npos);
  EXPECT_NE(block.find("  HostKeyAlias tw_0123456789abcdef\n"), std::string::npos);
  EXPECT_NE(block.find(" tunnel tw_0123456789abcdef\n"), std::string::npos) << block;
}

// A path as the UserKnownHostsFile argument and as a word of the ProxyCommand:
// double quotes and backslashes escaped for OpenSSH's split of the line, single
// quotes for the shell, a backslash outside single quotes, where OpenSSH's split
// would read it as an escape, and "%" doubled for OpenSSH's tokens.
TEST(sshConfigBlock, quotesEachPathForOpenSshAndForTheShell) {
  struct row {
    std::string path;
    std::string knownHostsArgument;
    std::string commandWord;
  };
  for (const auto& [path, knownHostsArgument, commandWord] : std::vector<row>{
           {"/home/a b/x", "\"/home/a b/x\"", "'/home/a b/x'"},
           {"/it's", "\"/it's\"", "'/it'\\''s'"},
           {"/lo\"gin", "\"/lo\\\"gin\"", "'/lo\"gin'"},
           {"/100%/%d", "\"/100%%/%%d\"", "'/100%%/%%d'"},
           {"/a\\b", "\"/a\\\\b\"", "'/a'\\\\'b'"},
           {"/end\\", "\"/end\\\\\"", "'/end'\\\\''"},
           {"/a\\'b", "\"/a\\\\'b\"", "'/a'\\\\''\\''b'"},
           {"/$HOME/$/{x}/#c/~", "\"/$HOME/$/{x}/#c/~\"", "'/$HOME/$/{x}/#c/~'"},
       }) {
    // One path serves as program, login folder and known_hosts file, so each row tests both kinds
    // of quoting, and the command word twice.
    std::string block = sshConfigBlock({"", path, path, path}, operatingSystem::posix).value();
    EXPECT_NE(block.find("  UserKnownHostsFile " + knownHostsArgument + "\n"), std::string::npos) << block;
    EXPECT_NE(block.find("  ProxyCommand env TARNWICK_HOME=" + commandWord + " " + commandWord + " tunnel\n"),
              std::string::npos)
        << block;
  }
}

// Paths that OpenSSH would not read back as written: nothing of the block is given.
TEST(sshConfigBlock, refusesPathsThatOpenSshCannotCarry) {
  const std::string programAdvice =
      "the program's path holds a control character, which an OpenSSH configuration cannot carry. "
      "Move the program to another folder";
  const std::string folderAdvice =
      "the login folder's path holds a control character, which an OpenSSH configuration cannot carry. "
      "Choose another TARNWICK_HOME";
  const std::string expansionAdvice =
      "the login folder's path holds \"${\", which OpenSSH expands in UserKnownHostsFile. "
      "Choose another TARNWICK_HOME";
  struct row {
    sshConfigSettings settings;
    std::string message;
  };
  // A line break would end the setting early, and in "/l\nHost *" the rest would open a section
  // for every host. Tab and DEL are refused as well. In the fifth row only the known_hosts path is
  // bad, yet the advice is about the login folder. "${" is refused even without a closing brace,
  // while the "$HOME" and "$/{x}" of the test above pass.
  for (const auto& [settings, message] : std::vector<row>{
           {{"", "/opt/a\nb/tarnwick", "/l", "/l/known_hosts"}, programAdvice},
           {{"", "/opt/\x7f/tarnwick", "/l", "/l/known_hosts"}, programAdvice},
           {{"", "/opt/tarnwick", "/l\nHost *", "/l\nHost */known_hosts"}, folderAdvice},
           {{"", "/opt/tarnwick", "/l\tx", "/l\tx/known_hosts"}, folderAdvice},
           {{"", "/opt/tarnwick", "/l", "/l\r/known_hosts"}, folderAdvice},
           {{"", "/opt/tarnwick", "/d${HOME}x", "/d${HOME}x/known_hosts"}, expansionAdvice},
           {{"", "/opt/tarnwick", "/l${", "/l${/known_hosts"}, expansionAdvice},
       }) {
    auto block = sshConfigBlock(settings, operatingSystem::posix);
    // *block is evaluated only when the assertion fails, which is when there is a block to show.
    ASSERT_FALSE(block) << *block;
    EXPECT_EQ(block.error().message, message);
  }
}

// ---- the block for Windows' own OpenSSH -------------------------------------------

TEST(windowsSshConfigBlock, setsTheFolderThroughTheCommandShellAndWritesSlashes) {
  auto block = sshConfigBlock(windowsSettings("C:\\Tools\\tarnwick.exe", "C:\\Users\\me\\AppData\\Roaming\\tarnwick"),
                              operatingSystem::windows);
  ASSERT_TRUE(block) << block.error().message;
  // /d skips cmd.exe's AutoRun commands, /v:off keeps "!" from being expanded, and /c runs the
  // line and exits. The quotes around the whole NAME=value keep the blank before && out of the
  // value.
  EXPECT_EQ(*block,
            "Host tarnwick\n"
            "  User guest\n"
            "  HostKeyAlias tarnwick\n"
            "  UserKnownHostsFile \"C:/Users/me/AppData/Roaming/tarnwick/known_hosts\"\n"
            "  StrictHostKeyChecking yes\n"
            "  ProxyCommand \"C:\\Windows\\System32\\cmd.exe\" /d /v:off /c "
            "set \"TARNWICK_HOME=C:/Users/me/AppData/Roaming/tarnwick\" && \"C:\\Tools\\tarnwick.exe\" tunnel\n");
  // The program is given with forward slashes here and is still expected with backslashes, the
  // reverse of what happens to the login folder.
  auto named = sshConfigBlock(windowsSettings("C:/t.exe", "C:/l", "tw_0123456789abcdef"), operatingSystem::windows);
  EXPECT_NE(named->find("Host tw_0123456789abcdef\n"), std::string::npos) << *named;
  EXPECT_NE(named->find("&& \"C:\\t.exe\" tunnel tw_0123456789abcdef\n"), std::string::npos) << *named;
}

// Paths that Windows allows, each inside double quotes, which cmd.exe and the
// C runtime read alike and in which OpenSSH's reader keeps a single quote.
TEST(windowsSshConfigBlock, quotesEveryPathThatWindowsAllows) {
  // Outside quotes "&", "^" and brackets would be syntax to cmd.exe and "#" could start a comment
  // for OpenSSH. "!" needs /v:off besides the quotes.
  for (const std::string& folder : std::vector<std::string>{
           "C:/Program Files/tarnwick", "C:/Users/O'Brien", "D:/caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac",
           "C:/a&b^c!d(e)f", "C:/#not a comment;x", "//server/share/tw", "C:/$HOME/~"}) {
    auto block = sshConfigBlock(windowsSettings(folder + "/tarnwick.exe", folder + "/.tarnwick"), operatingSystem::windows);
    ASSERT_TRUE(block) << folder << ": " << block.error().message;
    EXPECT_NE(block->find("  UserKnownHostsFile \"" + folder + "/.tarnwick/known_hosts\"\n"), std::string::npos) << *block;
    EXPECT_NE(block->find(" /c set \"TARNWICK_HOME=" + folder + "/.tarnwick\" && \"" + core::withBackslashes(folder) +
                          "\\tarnwick.exe\" tunnel\n"),
              std::string::npos)
        << *block;
  }
}

TEST(windowsSshConfigBlock, refusesWhatTheCommandShellWouldChange) {
  const std::string programAdvice =
      "the program's path holds \"%\" or a double quote, which Windows' command shell would not pass on as written. "
      "Move the program to another folder";
  const std::string folderAdvice =
      "the login folder's path holds \"%\" or a double quote, which Windows' command shell would not pass on as "
      "written. Choose another TARNWICK_HOME";
  struct row {
    sshConfigSettings settings;
    std::string message;
  };
  // cmd.exe expands %NAME% inside double quotes too, so quoting cannot help. A lone "%" as in
  // C:/100% is refused as well, though it names no variable. The line break in the last row gets
  // the same advice as on POSIX.
  for (const auto& [settings, message] : std::vector<row>{
           {windowsSettings("C:/%APPDATA%/tarnwick.exe", "C:/l"), programAdvice},
           {windowsSettings("C:/100%/tarnwick.exe", "C:/l"), programAdvice},
           {windowsSettings("C:/a\"b/tarnwick.exe", "C:/l"), programAdvice},
           {windowsSettings("C:/t.exe", "C:/Users/%USERNAME%"), folderAdvice},
           {windowsSettings("C:/t.exe", "C:/l\"x"), folderAdvice},
           {windowsSettings("C:/t.exe", "C:/l\nx"),
            "the login folder's path holds a control character, which an OpenSSH configuration cannot carry. "
            "Choose another TARNWICK_HOME"},
       }) {
    auto block = sshConfigBlock(settings, operatingSystem::windows);
    ASSERT_FALSE(block) << *block;
    EXPECT_EQ(block.error().message, message);
  }
  // On a POSIX system "%" is only doubled for OpenSSH's tokens.
  EXPECT_TRUE(sshConfigBlock({"", "/100%/tarnwick", "/l", "/l/known_hosts"}, operatingSystem::posix));
}

// ---- the folder that --install writes in ------------------------------------------

TEST(sshFolderFor, isBelowHomeOrTheWindowsProfile) {
  struct row {
    operatingSystem system;
    std::map<std::string, std::string> variables;
    std::string folder;  // "" when refused
  };
  const std::string homeRefused =
      "HOME is not an absolute path, so ~/.ssh cannot be found. Set HOME to your home folder";
  const std::string profileRefused =
      "USERPROFILE is not an absolute path, so %USERPROFILE%\\.ssh cannot be found. Set USERPROFILE to your profile "
      "folder";
  // Each system reads its own variable only: a relative HOME is refused on POSIX although
  // USERPROFILE is absolute, and Windows does not fall back on HOME. A trailing slash is dropped,
  // so /home/me/ gives /home/me/.ssh. Backslashes become forward slashes, and a \\server path
  // counts as absolute.
  for (const auto& [system, variables, folder] : std::vector<row>{
           {operatingSystem::posix, {{"HOME", "/home/me/"}}, "/home/me/.ssh"},
           {operatingSystem::posix, {{"HOME", "home"}, {"USERPROFILE", "C:\\Users\\me"}}, ""},
           {operatingSystem::windows, {{"USERPROFILE", "C:\\Users\\Zo\xc3\xab Smith\\"}}, "C:/Users/Zo\xc3\xab Smith/.ssh"},
           {operatingSystem::windows, {{"USERPROFILE", "\\\\server\\profiles\\me"}}, "//server/profiles/me/.ssh"},
           {operatingSystem::windows, {{"USERPROFILE", "Users\\me"}, {"HOME", "/home/me"}}, ""},
           {operatingSystem::windows, {{"HOME", "C:/Users/me"}}, ""},
       }) {
    // Takes the place of the environment, so the process's own variables neither matter nor
    // change. A name that is not in the row reads as unset.
    auto lookup = [&](const char* name) -> std::optional<std::string> {
      auto found = variables.find(name);
      return found == variables.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    auto found = sshFolderFor(lookup, system);
    if (folder.empty()) {
      ASSERT_FALSE(found) << *found;
      // The message follows the system, whether the variable was relative or missing.
      EXPECT_EQ(found.error().message, system == operatingSystem::windows ? profileRefused : homeRefused);
    } else {
      EXPECT_EQ(found.value(), folder);
    }
  }
}

TEST(hostAlias, isTheMachineIdOrTheProgramName) {
  // An empty id stands for the default host. These are the names that the block tests expect after
  // Host and HostKeyAlias.
  EXPECT_EQ(hostAlias(""), "tarnwick");
  EXPECT_EQ(hostAlias("tw_0123456789abcdef"), "tw_0123456789abcdef");
}

}  // namespace
}  // namespace tw::commands
