/*
 * Checks the file helpers against real files on a POSIX system: what they report, what they
 * refuse, and which errno and message come with a refusal. Each test builds its own scratchFolder
 * and names paths inside it, so tests share no state. Writing runs in a fixed order: beside gives
 * a temporaryFile, write fills it, commit puts it at the target, and writeInOneStep gives the same
 * result in one call. After a write, entriesOf lists the folder to show that no helper name stays
 * behind, on success or on failure.
 */
#include "platform/os/files.h"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/scratch_folder.h"

namespace tw::platform {
namespace {

using tw::testing::contentsOf;
using tw::testing::entriesOf;
using tw::testing::scratchFolder;

// ---- inspect ----------------------------------------------------------------

TEST(inspect, tellsKindSizeAndWhetherALinkIsFollowed) {
  scratchFolder dir;
  auto file = dir.file("file", 42);
  auto folder = dir.folder("folder");
  auto link = dir.link("link", file);
  auto fifo = dir / "fifo";
  // A fifo is neither a regular file, a folder nor a link, so it reaches the fileKind::other case.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  EXPECT_EQ(inspect(file, links::noFollow)->kind, fileKind::regular);
  EXPECT_EQ(inspect(file, links::noFollow)->size, 42u);
  EXPECT_EQ(inspect(folder, links::noFollow)->kind, fileKind::directory);
  EXPECT_EQ(inspect(fifo, links::noFollow)->kind, fileKind::other);
  // One path gives two answers: noFollow describes the link itself, follow the file it points to.
  EXPECT_EQ(inspect(link, links::noFollow)->kind, fileKind::link);
  EXPECT_EQ(inspect(link, links::follow)->kind, fileKind::regular);

  auto missing = inspect(dir / "missing", links::noFollow);
  ASSERT_FALSE(missing);
  // A message is the failed call, the path and the error text in lower case. The call depends on
  // the links argument: lstat for noFollow, stat for follow.
  EXPECT_EQ(missing.error().message, "lstat " + (dir / "missing") + ": no such file or directory");
  EXPECT_EQ(missing.error().systemErrno, ENOENT);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test;
  // "lstat ..." would not pass it.
  EXPECT_EQ(inspect(dir / "missing", links::follow).error().message.rfind("stat ", 0), 0u);
}

TEST(inspect, privateMeansNoBitsForGroupOrOthers) {
  scratchFolder dir;
  auto file = dir.file("file");
  // Only the bits in 077 decide. 0700 & 077 is 0 and passes, while 0604, 0640 and 0601 leave 04,
  // 040 and 01. Mode 0000 can be inspected too, because stat needs no permission on the file
  // itself.
  for (auto [mode, passes] : std::vector<std::pair<mode_t, bool>>{
           {0600, true}, {0400, true}, {0000, true}, {0700, true}, {0604, false}, {0640, false}, {0601, false}}) {
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    EXPECT_EQ(inspect(file, links::noFollow)->ownedPrivately, passes) << std::oct << mode;
    EXPECT_EQ(inspect(file, links::noFollow)->permissions, mode) << std::oct << mode;
  }
}

// ---- resolvedPath -------------------------------------------------------------

TEST(resolvedPath, followsEveryLinkOnTheWayAndRefusesOneToNothing) {
  scratchFolder dir;
  dir.folder("real");
  auto file = dir.fileWith("real/file", "");
  dir.link("folderLink", dir / "real");
  // Two links lie on this way: fileLink leads to folderLink/file, and folderLink leads to real.
  dir.link("fileLink", dir / "folderLink/file");
  // The expected value is resolved as well, since the path of the scratch folder may itself pass
  // through a link.
  auto real = resolvedPath(file).value();
  EXPECT_EQ(resolvedPath(dir / "fileLink").value(), real);
  EXPECT_EQ(resolvedPath(dir / "folderLink/../real/file").value(), real);
  // The link exists but its target does not. The error names the path that was asked for, not the
  // missing target.
  auto dangling = resolvedPath(dir.link("dangling", dir / "nowhere"));
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().systemErrno, ENOENT);
  EXPECT_EQ(dangling.error().message, "realpath " + (dir / "dangling") + ": no such file or directory");
}

// ---- openRegularFile --------------------------------------------------------

TEST(openRegularFile, opensARegularFileUpToTheLimit) {
  scratchFolder dir;
  auto file = dir.fileWith("small", "hello");
  // The limit is inclusive: 5 bytes pass a limit of 5, and the 6 bytes of "large" in the next test
  // do not.
  auto opened = openRegularFile(file, 5);
  ASSERT_TRUE(opened) << opened.error().err.message;
  EXPECT_EQ(opened->facts.size, 5u);
  EXPECT_EQ(readUpTo(opened->fd.get(), 100, file).value_or("?"), "hello");
}

TEST(openRegularFile, refusesWithTheReason) {
  using reason = openFailure::reason;
  scratchFolder dir;
  auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct row {
    std::string path;
    reason why;
    // 0 where the file's kind or size is the reason, so that no system call has failed.
    int errnoValue;
  };
  // The link is refused although its target is a regular file: ELOOP is what open gives for a link
  // in the last place under O_NOFOLLOW.
  for (const auto& [path, why, errnoValue] : std::vector<row>{
           {dir.file("large", 6), reason::tooLarge, 0},
           {dir.folder("folder"), reason::notRegular, 0},
           {fifo, reason::notRegular, 0},  // opened without waiting for a writer
           {"/dev/null", reason::notRegular, 0},
           {dir.link("link", dir.file("target")), reason::cannotOpen, ELOOP},
           {dir / "missing", reason::cannotOpen, ENOENT},
       }) {
    auto opened = openRegularFile(path, 5);
    ASSERT_FALSE(opened) << path;
    EXPECT_EQ(opened.error().why, why) << path;
    EXPECT_EQ(opened.error().err.systemErrno, errnoValue) << path;
  }
}

// ---- makeFolders -------------------------------------------------------------

TEST(makeFolders, makesEveryMissingFolderAndKeepsExistingOnes) {
  scratchFolder dir;
  auto deep = dir / "a/b/c";
  ASSERT_TRUE(makeFolders(deep, 0700));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  struct stat info {};
  // Looks at the topmost new folder, not the deepest, because the mode must hold for the folders
  // made on the way as well.
  ASSERT_EQ(::stat((dir / "a").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 077, 0u);
  // Once more, and through a link to a folder: nothing to do.
  EXPECT_TRUE(makeFolders(deep, 0700));
  dir.link("toA", dir / "a");
  // The link counts as an existing folder and b is already there, so only d is made, inside the
  // real a.
  EXPECT_TRUE(makeFolders(dir / "toA/b/d", 0700));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/d"));
}

TEST(makeFolders, aFileInTheWayIsNotADirectory) {
  scratchFolder dir;
  auto file = dir.file("file");
  auto made = makeFolders(file + "/below", 0700);
  ASSERT_FALSE(made);
  // The error names the part of the path that is in the way, not the full path asked for.
  EXPECT_EQ(made.error().message, "mkdir " + file + ": not a directory");
}

// ---- temporaryFile -------------------------------------------------------------

// Nothing but the target ever has a name, so a killed process leaves nothing.
class temporaryFiles : public ::testing::TestWithParam<existingTarget> {};

TEST_P(temporaryFiles, haveNoNameUntilTheCommit) {
  scratchFolder dir;
  auto target = dir / "target";
  {
    // This one is dropped without a commit. Its bytes are written, yet the folder stays empty both
    // while it lives and after the scope ends.
    auto temporary = temporaryFile::beside(target, ".part-", GetParam());
    ASSERT_TRUE(temporary) << temporary.error().message;
    ASSERT_TRUE(temporary->write("half"));
    EXPECT_FALSE(temporary->named());
    EXPECT_TRUE(entriesOf(dir.path()).empty());
    EXPECT_EQ(temporary->name(), target);
  }
  EXPECT_TRUE(entriesOf(dir.path()).empty());
  auto temporary = temporaryFile::beside(target, ".part-", GetParam());
  ASSERT_TRUE(temporary->write("whole"));
  ASSERT_TRUE(temporary->commit(target));
  EXPECT_EQ(contentsOf(target), "whole");
  // No mode was asked for, so the committed file has to be private by default.
  EXPECT_TRUE(inspect(target, links::noFollow)->ownedPrivately);
  EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"target"}));
}

INSTANTIATE_TEST_SUITE_P(both, temporaryFiles, ::testing::Values(existingTarget::replace, existingTarget::keep),
                         [](const auto& info) {
                           // The text becomes the last part of the test's name, where GoogleTest
                           // wants letters and digits, and each value needs its own.
                           return std::string(info.param == existingTarget::replace ? "replacing" : "keeping");
                         });

TEST(temporaryFile, replacingAFolderFailsAndLeavesNothingBehind) {
  scratchFolder dir;
  auto target = dir.folder("target");
  auto temporary = temporaryFile::beside(target, ".part-", existingTarget::replace);
  ASSERT_TRUE(temporary->write("file"));
  auto committed = temporary->commit(target);
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().systemErrno, EISDIR);
  // A replacing commit goes through a name of its own, which rename then moves over the target.
  // The test knows only the start of that name, so it compares the prefix; the listing below shows
  // that the name is removed after the failure.
  EXPECT_EQ(committed.error().message.rfind("rename " + (dir / ".part-"), 0), 0u) << committed.error().message;
  EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"target"}));
}

TEST(temporaryFile, replaceTakesTheNameAndReplacesALinkItself) {
  scratchFolder dir;
  auto elsewhere = dir.fileWith("elsewhere", "keep");
  auto target = dir.link("target", elsewhere);
  auto temporary = temporaryFile::beside(target, ".part-", existingTarget::replace);
  ASSERT_TRUE(temporary);
  ASSERT_TRUE(temporary->write("new"));
  ASSERT_TRUE(temporary->commit(target));
  // rename works on the name and not on what it points to, so the link gives way and the file
  // behind it keeps its bytes.
  EXPECT_FALSE(std::filesystem::is_symlink(target));
  EXPECT_EQ(contentsOf(target), "new");
  EXPECT_EQ(contentsOf(elsewhere), "keep");
  EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"elsewhere", "target"}));
}

TEST(temporaryFile, keepNeverReplacesEvenADanglingLink) {
  scratchFolder dir;
  auto file = dir.fileWith("file", "first");
  // A check that follows links would take this name for free. The link call refuses any name that
  // exists, whatever it leads to.
  auto dangling = dir.link("dangling", dir / "nowhere");
  for (const auto& target : {file, dangling}) {
    auto temporary = temporaryFile::beside(target, ".part-", existingTarget::keep);
    ASSERT_TRUE(temporary->write("second"));
    auto committed = temporary->commit(target);
    ASSERT_FALSE(committed) << target;
    EXPECT_EQ(committed.error().systemErrno, EEXIST);
    EXPECT_EQ(committed.error().message, "link " + target + ": file exists");
  }
  EXPECT_EQ(contentsOf(file), "first");
  EXPECT_TRUE(std::filesystem::is_symlink(dangling));
  EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"dangling", "file"}));
}

// ---- writeInOneStep ---------------------------------------------------------------

TEST(writeInOneStep, replacesTheFileWithTheBytesAndTheModeAskedFor) {
  scratchFolder dir;
  auto target = dir.fileWith("target", "old");
  // 0640 is none of the modes expected below, so a mode carried over from the replaced file would
  // show.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  struct row {
    std::optional<unsigned> permissions;
    unsigned expected;
  };
  // The rows run one after another on the same target. Without a mode the file gets 0600, and 0400
  // shows that the bytes go in even when the final mode forbids writing.
  for (const auto& [permissions, expected] : std::vector<row>{{0644, 0644}, {std::nullopt, 0600}, {0400, 0400}}) {
    ASSERT_TRUE(writeInOneStep(target, "new " + std::to_string(expected), existingTarget::replace, ".w-", permissions));
    EXPECT_EQ(contentsOf(target), "new " + std::to_string(expected));
    EXPECT_EQ(inspect(target, links::noFollow)->permissions, expected) << std::oct << expected;
    EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"target"}));
  }
}

TEST(writeInOneStep, keepingRefusesAnExistingFileAndLeavesNothingBehind) {
  scratchFolder dir;
  auto target = dir.fileWith("target", "first");
  auto written = writeInOneStep(target, "second", existingTarget::keep, ".w-", 0644);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().systemErrno, EEXIST);
  EXPECT_EQ(contentsOf(target), "first");
  EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"target"}));
}

TEST(temporaryFile, aFolderThatCannotHoldItGivesTheSystemError) {
  scratchFolder dir;
  for (auto how : {existingTarget::replace, existingTarget::keep}) {
    // The failure comes from beside, before there is anything to write, and names the temporary
    // file in the target's folder.
    auto made = temporaryFile::beside(dir / "missing/target", ".part-", how);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().systemErrno, ENOENT);
    EXPECT_EQ(made.error().message.rfind("open " + (dir / "missing/.part-"), 0), 0u) << made.error().message;
  }
}

}  // namespace
}  // namespace tw::platform
