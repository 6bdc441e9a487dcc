/*
 * Exercises the copy code where a shell or the file system decides the result. The script tests
 * run the generated text with real bash inside a scratch folder. The download and upload tests
 * call the C++ side with fake runners, so no remote machine is needed: the download's runner looks
 * into the folder in the middle of the stream, and the upload's records whether it was called at
 * all.
 */
#include "remote/copy.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "remote/shell.h"
#include "support/scratch_folder.h"

#include "copy_fakes.h"

namespace tw::remote {

using core::outcome;

namespace {

namespace fs = std::filesystem;
using platform::byteSink;
using platform::byteSource;

// Runs a copy script with bash in `folder`, `input` as its standard input;
// its exit status and standard output.
std::pair<int, std::string> runScript(const testing::scratchFolder& folder, const std::string& script,
                                      const std::string& input = "") {
  // Both helper files exist only during the run. They are removed before returning, so a later
  // listing shows just what the test and the script left.
  std::string in = folder.fileWith(".script-in", input);
  std::string out = folder / ".script-out";
  // The outer shell applies the redirections and hands the quoted script to bash as one argument.
  // After the cd, relative names in the script refer to the scratch folder.
  std::string command = "cd " + shellQuote(folder.path()) + " && /bin/bash -c " + shellQuote(script) + " < " +
                        shellQuote(in) + " > " + shellQuote(out);
  int status = std::system(command.c_str());
  std::string printed = testing::contentsOf(out);
  fs::remove(in);
  fs::remove(out);
  // A run that did not exit normally gives -1, which equals no exit status.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, printed};
}

// No name is special to the scripts: "-" and names like options are files.
TEST(copyScripts, DownloadScriptReadsAnyNameAsAFile) {
  testing::scratchFolder dir;
  for (std::string name : {"-", "--help", "-n", "plain name"}) {
    dir.fileWith(name, "bytes of " + name);
    // If "-" were taken to mean standard input, the output would be "standard input" instead of
    // "bytes of -".
    EXPECT_EQ(runScript(dir, downloadScript(name), "standard input"), std::make_pair(0, "bytes of " + name)) << name;
  }
  std::string absolute = dir.fileWith("absolute", "bytes by a full path");
  EXPECT_EQ(runScript(dir, downloadScript(absolute)), std::make_pair(0, std::string("bytes by a full path")));
  dir.folder("folder");
  for (std::string name : {"missing", "folder"}) EXPECT_EQ(runScript(dir, downloadScript(name)), std::make_pair(1, std::string())) << name;
}

TEST(copyScripts, UploadScriptPlacesExactlyTheBytesOrSaysWhyNot) {
  testing::scratchFolder dir;
  EXPECT_EQ(runScript(dir, uploadScript("-", 5), "hello").first, 0);
  EXPECT_EQ(testing::contentsOf(dir / "-"), "hello");
  dir.folder("folder");
  // The 5 is the promised length. A folder in the way gives 3, and four bytes instead of five give
  // 4; the listing at the end shows that the short upload left no file.
  EXPECT_EQ(runScript(dir, uploadScript("folder", 5), "hello").first, 3);
  EXPECT_EQ(runScript(dir, uploadScript("short", 5), "hell").first, 4);
  EXPECT_EQ(testing::entriesOf(dir.path()), (std::vector<std::string>{"-", "folder"}));
}

mode_t currentUmask() {
  // umask reports the old mask only by setting a new one, so the second call puts it back.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

copyRequest downloadOf(std::string local) { return {std::move(local), "remote/file.bin", copyDirection::download}; }

TEST(download, WritesTheStreamIntoAnOwnerOnlyFileUnderTheLocalName) {
  testing::scratchFolder dir;
  std::string local = (dir / "x.bin");
  // The placeholder makes the emptiness check below fail if the runner never ran.
  std::vector<std::string> seenMeanwhile{"(not run)"};
  auto result = downloadQuietly(downloadOf(local), [&](const std::string& script, byteSource input, byteSink& out) {
    EXPECT_EQ(script, downloadScript("remote/file.bin"));
    EXPECT_EQ(input.fd, -1);
    EXPECT_TRUE(out.write("first block, "));
    seenMeanwhile = testing::entriesOf(dir.path());
    EXPECT_TRUE(out.write(std::string(70000, 'z')));
    return outcome::ok();
  });
  EXPECT_EQ(result.code, 0);
  EXPECT_FALSE(result.err) << result.err->message;
  EXPECT_EQ(testing::contentsOf(local), "first block, " + std::string(70000, 'z'));
  struct stat st {};
  ASSERT_EQ(::stat(local.c_str(), &st), 0);
  // The mask can only take bits away: with 022 the mode stays 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600 & ~currentUmask());
  EXPECT_EQ(st.st_nlink, 1u);
  // Nothing has a name before the download is whole, so not even SIGKILL leaves a part behind.
  EXPECT_TRUE(seenMeanwhile.empty()) << seenMeanwhile.front();
  EXPECT_EQ(testing::entriesOf(dir.path()), (std::vector<std::string>{"x.bin"}));
}


TEST(upload, ALocalFileThatChangedIsRefusedBeforeTheScriptRuns) {
  struct row {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string message;  // "" for the system's error, checked by its start
  };
  const row rows[] = {
      {"missing", [](const std::string&) {}, ""},
      {"a symbolic link to a regular file",
       [](const std::string& p) {
         writeWhole(p + ".target", "x");
         fs::create_symlink(p + ".target", p);
       },
       ""},
      {"a folder", [](const std::string& p) { fs::create_directory(p); }, "file changed before upload"},
      // Opened without blocking, so no writer is needed to get as far as the check.
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "file changed before upload"},
      {"grown past the limit",
       [](const std::string& p) {
         writeWhole(p, "");
         // One byte past the limit, reached by extending the file rather than writing 128 MiB.
         fs::resize_file(p, copyLimit + 1);
       },
       "file changed before upload"},
  };
  // uploadFile is called without checkLocal, so it has to find each problem itself, as it would if
  // the file changed after that check.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    testing::scratchFolder dir;
    std::string local = (dir / "notes.txt");
    r.make(local);
    uploadSeen seen;
    auto result = uploadQuietly({local, "notes.txt", copyDirection::upload}, recordUpload(seen));
    EXPECT_FALSE(seen.ran);
    EXPECT_EQ(result.code, 1);
    ASSERT_TRUE(result.err);
    if (r.message.empty())
      EXPECT_TRUE(result.err->message.starts_with("open " + local + ": ")) << result.err->message;
    else
      EXPECT_EQ(result.err->message, r.message);
  }
}

}  // namespace
}  // namespace tw::remote
