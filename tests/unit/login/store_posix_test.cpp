/*
 * Exercises reading, saving and removing a login token against real folders, links, pipes and file
 * modes on a POSIX system. The fixture gives a test its scratch folder and a fixed umask; the test
 * then arranges the disk with direct system calls, goes through readLoginFile, saveLoginFile or
 * removeLoginFile, and checks both the returned error and what is left on disk. Error texts are
 * compared exactly, so a change of wording in the store has to be matched here. Tests that need
 * root or change process limits skip themselves or restore the old state.
 */
#include "login/store.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/clients.h"
#include "support/scratch_folder.h"

namespace tw::login {

using core::error;

namespace {

namespace fs = std::filesystem;
using testing::scratchFolder;

// Which text appears depends on the step that refused: a bad folder gives the first for all three
// operations, while the same bad key file gives the second on read and the third on remove.
const std::string folderMessage = "login folder must be private and owned by you. Choose an empty TARNWICK_HOME";
const std::string fileMessage = "login file must be a private regular file";
const std::string entryMessage = "unexpected file at credential path";

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The chmod sets the exact mode in both cases the tests need: a new file would otherwise get 0644
// under umask 022, and an existing file keeps its old mode when it is rewritten.
void writeFile(const std::string& path, const std::string& data, mode_t mode = 0600) {
  { std::ofstream(path, std::ios::binary) << data; }
  ::chmod(path.c_str(), mode);
}

// Uses lstat so that a link reports its own mode and not its target's. The mask keeps the
// permission, setuid, setgid and sticky bits and drops the file type.
mode_t modeOf(const std::string& path) {
  struct stat s;
  EXPECT_EQ(::lstat(path.c_str(), &s), 0) << path;
  return s.st_mode & 07777;
}

// Directory order is unspecified, so the names are sorted before tests compare whole listings. Dot
// files such as .gitignore are included.
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Turns success into a text of its own, so a call that should have failed shows up as a plain
// mismatch instead of reading error() from a result that holds none.
template <class T>
std::string errorText(const std::expected<T, error>& r) {
  return r ? "(no error)" : r.error().message;
}

// The fixture shares its name with the store's own type, which is why the tests spell that type
// login::loginFolder.
class loginFolder : public ::testing::Test {
 protected:
  // Fixes the umask so that results don't depend on the shell that runs the tests. Since 022 would
  // leave default modes of 0755 and 0644, the 0700 and 0600 expected below must come from the
  // store.
  void SetUp() override { ::umask(022); }

  // A private login folder that exists.
  login::loginFolder existing(mode_t mode = 0700) {
    ::mkdir(folder.c_str(), mode);
    ::chmod(folder.c_str(), mode);
    // The chmod above makes the mode exact: mkdir alone would turn 0770 into 0750 under umask 022.
    // It also resets the mode when a loop calls this again and the folder already exists.
    return login::loginFolder{folder};
  }

  // Order matters here: members are initialised as declared, folder is built from scratch and key
  // from folder.
  scratchFolder scratch;
  std::string folder = scratch / "login";
  std::string key = folder + "/agent.key";
};

// A missing folder means no token, not an error: reading gives an empty string, removing succeeds,
// and neither call creates anything.
TEST_F(loginFolder, missingFolderReadsEmptyAndIsNotCreated) {
  auto c = login::loginFolder{folder};
  auto token = readLoginFile(c, "agent.key");
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(*token, "");
  EXPECT_TRUE(removeLoginFile(c, "agent.key"));
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(loginFolder, saveCreatesPrivateFolderAndFiles) {
  auto c = login::loginFolder{scratch / "a/b/login"};
  ASSERT_TRUE(saveLoginFile(c, "agent.key", "abc.agent.def"));
  // The missing parents must be private too, not just the last folder.
  for (auto path : {scratch / "a", scratch / "a/b", scratch / "a/b/login"}) EXPECT_EQ(modeOf(path), 0700u) << path;
  // The pattern * matches everything in the folder, the .gitignore itself included, so git won't
  // offer the token for commit.
  EXPECT_EQ(contents(scratch / "a/b/login/.gitignore"), "*\n");
  EXPECT_EQ(modeOf(scratch / "a/b/login/.gitignore"), 0600u);
  // Saving adds the line break; reading trims it off again.
  EXPECT_EQ(contents(scratch / "a/b/login/agent.key"), "abc.agent.def\n");
  EXPECT_EQ(modeOf(scratch / "a/b/login/agent.key"), 0600u);
  // The full listing also shows that no temporary file stays behind.
  EXPECT_EQ(entries(scratch / "a/b/login"), (std::vector<std::string>{".gitignore", "agent.key"}));
}

TEST_F(loginFolder, savedTokenReadsBackAndReplacesTheOldOne) {
  auto c = login::loginFolder{folder};
  ASSERT_TRUE(saveLoginFile(c, "agent.key", "first.agent.token"));
  ASSERT_TRUE(saveLoginFile(c, "agent.key", "second.agent.token"));
  EXPECT_EQ(readLoginFile(c, "agent.key").value_or("?"), "second.agent.token");
  EXPECT_EQ(entries(folder), (std::vector<std::string>{".gitignore", "agent.key"}));
}

TEST_F(loginFolder, folderThatIsNotPrivateIsRefusedAndKeepsItsMode) {
  // Every mode here grants something to group or others, down to the lone execute bit of 0701. The
  // trace prints the mode in decimal, so 0750 appears as 488.
  for (mode_t mode : {0750, 0701, 0770, 0705}) {
    SCOPED_TRACE(mode);
    auto c = existing(mode);
    // The key file itself is private and well formed, which leaves the folder's mode as the one
    // reason to refuse.
    writeFile(key, "tok\n");
    EXPECT_EQ(errorText(readLoginFile(c, "agent.key")), folderMessage);
    EXPECT_EQ(errorText(removeLoginFile(c, "agent.key")), folderMessage);
    EXPECT_EQ(errorText(saveLoginFile(c, "agent.key", "new")), folderMessage);
    // A refusal must not repair the folder: after all three calls its mode and the stored token
    // are as they were.
    EXPECT_EQ(modeOf(folder), mode);
    EXPECT_EQ(contents(key), "tok\n");
  }
}

// Root can hand a folder to another user; anyone else cannot, and skips.
TEST_F(loginFolder, folderOfAnotherOwnerIsRefused) {
  auto c = existing();
  // The other user id need not belong to a real account, and a group of -1 leaves the group
  // unchanged.
  if (::chown(folder.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0)
    GTEST_SKIP() << "needs the right to give a folder to another user";
  EXPECT_EQ(errorText(readLoginFile(c, "agent.key")), folderMessage);
  EXPECT_EQ(errorText(removeLoginFile(c, "agent.key")), folderMessage);
  EXPECT_EQ(errorText(saveLoginFile(c, "agent.key", "new")), folderMessage);
  EXPECT_FALSE(fs::exists(key));
}

TEST_F(loginFolder, fileOfAnotherOwnerIsRefused) {
  auto c = existing();
  writeFile(key, "tok\n");
  if (::chown(key.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0)
    GTEST_SKIP() << "needs the right to give a file to another user";
  EXPECT_EQ(errorText(readLoginFile(c, "agent.key")), fileMessage);
  // Remove checks the owner as well and leaves the file in place, though the folder's owner would
  // be permitted to unlink it.
  EXPECT_EQ(errorText(removeLoginFile(c, "agent.key")), entryMessage);
  EXPECT_TRUE(fs::exists(key));
}

TEST_F(loginFolder, symbolicLinkAsFolderIsRefused) {
  auto real = scratch / "real";
  ::mkdir(real.c_str(), 0700);
  // The target is private, owned by the caller and holds a valid token, so it would pass if the
  // link were followed.
  writeFile(real + "/agent.key", "tok\n");
  ASSERT_EQ(::symlink(real.c_str(), folder.c_str()), 0);
  // A trailing slash must not make the link count as the folder.
  for (auto dir : {folder, folder + "/", folder + "//"}) {
    SCOPED_TRACE(dir);
    // With a trailing slash the system resolves a final link before looking at it, so even an
    // lstat of "login/" would describe the real folder.
    auto c = login::loginFolder{dir};
    EXPECT_EQ(errorText(readLoginFile(c, "agent.key")), folderMessage);
    EXPECT_EQ(errorText(removeLoginFile(c, "agent.key")), folderMessage);
    EXPECT_EQ(errorText(saveLoginFile(c, "agent.key", "new")), folderMessage);
  }
  EXPECT_EQ(contents(real + "/agent.key"), "tok\n");
  // Neither a .gitignore nor a temporary file may have reached the folder behind the link.
  EXPECT_EQ(entries(real), std::vector<std::string>{"agent.key"});
}

// The rule against links covers the last path component alone. Here "link" leads to a 0755 folder,
// which also shows that a parent that already exists need not be private.
TEST_F(loginFolder, foldersAboveMayBeSymbolicLinks) {
  auto real = scratch / "real";
  ::mkdir(real.c_str(), 0755);
  ASSERT_EQ(::symlink(real.c_str(), (scratch / "link").c_str()), 0);
  auto c = login::loginFolder{scratch / "link/login/"};
  // The second save runs only if the first one failed, to supply its error text.
  ASSERT_TRUE(saveLoginFile(c, "agent.key", "tok")) << errorText(saveLoginFile(c, "agent.key", "tok"));
  EXPECT_EQ(readLoginFile(c, "agent.key").value_or("?"), "tok");
  EXPECT_EQ(contents(real + "/login/agent.key"), "tok\n");
}

TEST_F(loginFolder, regularFileAsFolder) {
  writeFile(folder, "", 0600);
  auto c = login::loginFolder{folder};
  EXPECT_EQ(errorText(readLoginFile(c, "agent.key")), folderMessage);
  EXPECT_EQ(errorText(removeLoginFile(c, "agent.key")), folderMessage);
  // Save gets as far as trying to create the folder, so it reports the system's reason, where read
  // and remove give the general refusal.
  EXPECT_EQ(errorText(saveLoginFile(c, "agent.key", "tok")), "mkdir " + folder + ": not a directory");
}

// The limit of 256 bytes applies to the file as stored, before trimming. The last case would trim
// to nothing, yet its 255 spaces and 2 line breaks make 257 bytes and are refused.
TEST_F(loginFolder, fileSizeLimit) {
  auto c = existing();
  writeFile(key, std::string(256, 'a'));
  EXPECT_EQ(readLoginFile(c, "agent.key").value_or("?"), std::string(256, 'a'));
  writeFile(key, std::string(257, 'a'));
  EXPECT_EQ(errorText(readLoginFile(c, "agent.key")), fileMessage);
  writeFile(key, std::string(255, ' ') + "\n\n");
  EXPECT_EQ(errorText(readLoginFile(c, "agent.key")), fileMessage);
}

TEST_F(loginFolder, fileThatIsNotPrivateIsRefusedAndKept) {
  auto c = existing();
  for (mode_t mode : {0640, 0604, 0660}) {
    SCOPED_TRACE(mode);
    writeFile(key, "tok\n", mode);
    EXPECT_EQ(errorText(readLoginFile(c, "agent.key")), fileMessage);
    EXPECT_EQ(errorText(removeLoginFile(c, "agent.key")), entryMessage);
    EXPECT_EQ(contents(key), "tok\n");
  }
}

TEST_F(loginFolder, entryThatIsNotARegularFile) {
  auto c = existing();
  ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
  // Opening a pipe without a writer would wait forever without O_NONBLOCK.
  EXPECT_EQ(errorText(readLoginFile(c, "agent.key")), fileMessage);
  EXPECT_EQ(errorText(removeLoginFile(c, "agent.key")), entryMessage);
  ::unlink(key.c_str());
  // The pipe has to be unlinked first, because mkdir fails on a path that exists.
  ASSERT_EQ(::mkdir(key.c_str(), 0700), 0);
  EXPECT_EQ(errorText(readLoginFile(c, "agent.key")), fileMessage);
  EXPECT_EQ(errorText(removeLoginFile(c, "agent.key")), entryMessage);
  EXPECT_TRUE(fs::is_directory(key));
}

TEST_F(loginFolder, symbolicLinkAsKeyFile) {
  auto c = existing();
  auto target = scratch / "target";
  writeFile(target, "target.agent.token\n");
  ASSERT_EQ(::symlink(target.c_str(), key.c_str()), 0);

  // This is the text of ELOOP, which open reports for a link in the last place under O_NOFOLLOW; a
  // single link is enough.
  EXPECT_EQ(errorText(readLoginFile(c, "agent.key")), "open " + key + ": too many levels of symbolic links");
  EXPECT_EQ(errorText(removeLoginFile(c, "agent.key")), entryMessage);
  EXPECT_TRUE(fs::is_symlink(key));

  // save replaces the link itself and leaves its target alone.
  ASSERT_TRUE(saveLoginFile(c, "agent.key", "new.agent.token"));
  EXPECT_FALSE(fs::is_symlink(key));
  EXPECT_EQ(contents(key), "new.agent.token\n");
  EXPECT_EQ(contents(target), "target.agent.token\n");
}

// An open that followed the link would report a missing file, which read treats as an empty token.
// The link must surface as an error instead.
TEST_F(loginFolder, danglingSymbolicLinkAsKeyFileIsNotAMissingFile) {
  auto c = existing();
  ASSERT_EQ(::symlink((scratch / "nowhere").c_str(), key.c_str()), 0);
  EXPECT_EQ(errorText(readLoginFile(c, "agent.key")), "open " + key + ": too many levels of symbolic links");
}

// Trimming covers Unicode white space such as U+3000 and U+0085, which take several bytes in
// UTF-8, and keeps white space inside the token: "a b" stays whole.
TEST_F(loginFolder, tokenIsTrimmedOfWhiteSpace) {
  struct row {
    std::string stored;
    std::string token;
  };
  auto c = existing();
  for (const auto& [stored, token] : std::vector<row>{
           {"tok\n", "tok"},
           {"  \t tok \r\n", "tok"},
           {"a b\n", "a b"},
           {" \n\t\r\v\f", ""},
           {"\u3000\u00a0tok\u2028\u0085", "tok"},
           {"", ""},
       }) {
    writeFile(key, stored);
    EXPECT_EQ(readLoginFile(c, "agent.key").value_or("?"), token) << stored;
  }
}

TEST_F(loginFolder, removeDeletesOnlyAPrivateRegularFile) {
  auto c = existing();
  writeFile(key, "tok\n");
  ASSERT_TRUE(removeLoginFile(c, "agent.key"));
  EXPECT_FALSE(fs::exists(key));
  // Removing what is already gone succeeds, so the call can be repeated.
  EXPECT_TRUE(removeLoginFile(c, "agent.key"));
}

TEST_F(loginFolder, existingGitignoreEntryIsLeftAlone) {
  // For a row, make puts an entry at the .gitignore path before the save and check confirms
  // afterwards that it is unchanged.
  struct row {
    const char* kind;
    std::function<void(const std::string&)> make;
    std::function<void(const std::string&)> check;
  };
  for (const auto& [kind, make, check] : std::vector<row>{
           {"file with other content",
            [](const std::string& p) { writeFile(p, "build/\n", 0644); },
            [](const std::string& p) {
              EXPECT_EQ(contents(p), "build/\n");
              EXPECT_EQ(modeOf(p), 0644u);
            }},
           {"directory", [](const std::string& p) { ::mkdir(p.c_str(), 0700); },
            [](const std::string& p) { EXPECT_TRUE(fs::is_directory(p)); }},
           {"dangling symbolic link", [](const std::string& p) { ASSERT_EQ(::symlink("nowhere", p.c_str()), 0); },
            [](const std::string& p) { EXPECT_TRUE(fs::is_symlink(p)); }},
       }) {
    SCOPED_TRACE(kind);
    // Clears the entry and key of the previous row; on the first pass there is nothing to remove,
    // which is no error.
    fs::remove_all(folder);
    auto c = existing();
    auto gitignore = folder + "/.gitignore";
    make(gitignore);
    ASSERT_TRUE(saveLoginFile(c, "agent.key", "tok"));
    check(gitignore);
    EXPECT_EQ(contents(key), "tok\n");
  }
  // The relative link of the last row points to login/nowhere. Writing through it would have
  // created that file.
  EXPECT_FALSE(fs::exists(scratch / "login/nowhere"));
}

TEST_F(loginFolder, failedSaveLeavesNoTemporaryFile) {
  auto c = existing();
  // A directory at the key's path lets the temporary file be written and makes the final rename
  // fail, since a file can't replace a directory.
  ASSERT_EQ(::mkdir(key.c_str(), 0700), 0);
  auto saved = saveLoginFile(c, "agent.key", "tok");
  ASSERT_FALSE(saved);
  // Tests the beginning only, as the rest of the temporary name isn't fixed here.
  EXPECT_EQ(saved.error().message.rfind("rename " + folder + "/.write-", 0), 0u) << saved.error().message;
  EXPECT_NE(saved.error().message.find(" " + key + ": "), std::string::npos) << saved.error().message;
  EXPECT_EQ(entries(folder), (std::vector<std::string>{".gitignore", "agent.key"}));
}

// What is saved reads back the same, or is not saved at all.
TEST_F(loginFolder, saveKeepsOnlyWhatReadsBack) {
  auto c = existing();
  // With the added line break 255 characters fill the 256 bytes that read accepts; one more would
  // be saved as a file that read refuses.
  std::string longest(255, 't');
  ASSERT_TRUE(saveLoginFile(c, "agent.key", longest));
  EXPECT_EQ(readLoginFile(c, "agent.key").value_or("?"), longest);
  // The padded tokens are short enough, but reading would trim them into a different token.
  for (const std::string& token : {std::string(256, 't'), std::string(" padded"), std::string("padded\n")}) {
    EXPECT_FALSE(saveLoginFile(c, "agent.key", token)) << token.size();
    EXPECT_EQ(readLoginFile(c, "agent.key").value_or("?"), longest);
  }
}

// A write that fails part way leaves no empty .gitignore that later runs
// would take for the user's own.
TEST_F(loginFolder, failedGitignoreWriteLeavesNothing) {
  auto c = login::loginFolder{folder};
  // Creates the folder before the limit is set, so the save fails while writing a file and not
  // earlier.
  ASSERT_TRUE(checkDir(c, folderCreation::ifMissing));
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going over the file size limit raises SIGXFSZ, which ends the process by default. When it is
  // ignored, the write fails with EFBIG.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit none = saved;
  // Lowers the soft limit and keeps the hard one, so that a process without privileges can raise
  // it again.
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  // The result isn't checked until the limit and signal are restored: a failing ASSERT returns at
  // once and would leave later tests unable to write files.
  auto saved_ = saveLoginFile(c, "agent.key", "tok");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  ASSERT_FALSE(saved_);
  EXPECT_EQ(saved_.error().systemErrno, EFBIG) << saved_.error().message;
  EXPECT_TRUE(entries(folder).empty());
  // With the limit lifted, a new save writes the full .gitignore, which an empty leftover would
  // have prevented.
  ASSERT_TRUE(saveLoginFile(c, "agent.key", "tok"));
  EXPECT_EQ(contents(folder + "/.gitignore"), "*\n");
}

}  // namespace
}  // namespace tw::login
