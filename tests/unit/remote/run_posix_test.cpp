/*
 * Puts a symbolic link, a missing name, a folder and a named pipe in front of readScript and
 * checks that each is refused with its exact message.
 */
#include "remote/run.h"

#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/scratch_folder.h"

namespace tw::remote {
namespace {

TEST(readScriptOfAnEntry, refusesWhatIsNotARegularFile) {
  testing::scratchFolder folder;
  std::string dir = folder.path();
  std::string target = folder.fileWith("target.py", std::string(10, 'x'));
  // The link leads to a readable script of 10 bytes, so the refusal is about the link and not its
  // target.
  ASSERT_EQ(::symlink(target.c_str(), (dir + "/link.py").c_str()), 0);
  ASSERT_EQ(::mkdir((dir + "/folder.py").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((dir + "/pipe.py").c_str(), 0600), 0);
  struct row {
    std::string name, message;
  };
  // The first two fail at the open and carry the system's reason; the others get the short text
  // alone.
  const row rows[] = {
      {"link.py", "select a regular file (no symlinks): open " + dir + "/link.py: too many levels of symbolic links"},
      {"missing.py", "select a regular file (no symlinks): open " + dir + "/missing.py: no such file or directory"},
      {"folder.py", "select a regular file"},
      // A pipe without a writer: the open must not wait for one.
      {"pipe.py", "select a regular file"},
  };
  for (const auto& r : rows) {
    auto body = readScript(dir + "/" + r.name);
    ASSERT_FALSE(body.has_value()) << r.name;
    EXPECT_EQ(body.error().message, r.message);
  }
}

}  // namespace
}  // namespace tw::remote
