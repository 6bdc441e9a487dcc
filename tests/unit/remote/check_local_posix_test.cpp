/*
 * Runs checkLocal against real files, folders, links and special files in a scratch folder made
 * anew for each test. Uploads must name one regular file within the size limit; downloads must end
 * at a name that does not exist yet. The fixture reduces each result to success or an error, while
 * the last test keeps the request to see the local path that checkLocal completed.
 */
#include "remote/copy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/scratch_folder.h"

namespace tw::remote {

using core::fail, core::result, core::status;

namespace {

using testing::scratchFolder;

const std::string notRegular = "select one regular file up to 128 MiB";
const std::string notNew = "choose a new local filename";
// 128 * 1024 * 1024, written out so that a changed copyLimit stops the build here instead of
// silently moving the boundary these tests use.
constexpr off_t uploadLimit = 134217728;
static_assert(copyLimit == uploadLimit);

// ---- checkLocal: the request held against real files ------------------------

class checkingLocal : public ::testing::Test {
 protected:
  // Drops the completed request and passes the error on whole, so that tests can look at both its
  // message and its errno.
  static status checked(copyRequest request) {
    auto fit = checkLocal(std::move(request));
    if (!fit) return fail(fit.error());
    return {};
  }
  status upload(const std::string& local) { return checked({local, "remote.txt", copyDirection::upload}); }
  status download(const std::string& local) { return checked({local, "remote.txt", copyDirection::download}); }
  scratchFolder dir;
};

TEST_F(checkingLocal, uploadAcceptsARegularFileUpTo128MiB) {
  EXPECT_TRUE(upload(dir.file("small")).has_value());
  EXPECT_TRUE(upload(dir.file("empty", 0)).has_value());
  // The limit is inclusive: exactly 134217728 bytes pass, and the next test refuses one byte more.
  EXPECT_TRUE(upload(dir.file("limit", uploadLimit)).has_value());
}

TEST_F(checkingLocal, uploadRefusesWhatIsNotOneSmallRegularFile) {
  std::string fifo = (dir / "fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string socketPath = (dir / "sock");
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // At most size minus one bytes go into the zeroed structure, so the path keeps its null
  // terminator.
  socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
  // Binding creates the socket's name in the folder, and the name stays after the descriptor is
  // closed.
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(sock);

  // The link leads to an acceptable regular file and is still refused: the link itself is judged,
  // not its target.
  for (const std::string& path : {dir.file("large", uploadLimit + 1), dir.folder("folder"),
                                  dir.link("link", dir.file("target")), fifo, socketPath,
                                  std::string("/dev/null")}) {
    auto checked = upload(path);
    ASSERT_FALSE(checked.has_value()) << path;
    EXPECT_EQ(checked.error().message, notRegular) << path;
  }
}

TEST_F(checkingLocal, uploadPassesOnTheSystemErrorUnchanged) {
  std::string missing = (dir / "missing");
  auto checked = upload(missing);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message, "lstat " + missing + ": no such file or directory");
  EXPECT_EQ(checked.error().systemErrno, ENOENT);

  std::string underFile = dir.file("plain") + "/x";
  checked = upload(underFile);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message, "lstat " + underFile + ": not a directory");
}

TEST_F(checkingLocal, downloadWantsANameThatDoesNotExist) {
  EXPECT_TRUE(download((dir / "new.txt")).has_value());
  // A folder receives the remote base name, which must itself be new.
  EXPECT_TRUE(download(dir.folder("into")).has_value());

  std::filesystem::create_directory((dir / "taken"));
  std::ofstream((dir / "taken/remote.txt")) << "x";
  // A link occupies its name even when its target is missing. The folder "taken" is refused
  // because the joined name, taken/remote.txt, exists.
  for (const std::string& path : {dir.file("existing"), (dir / "taken"), dir.link("dangling", (dir / "nowhere")),
                                  dir.link("toFile", dir.file("linked"))}) {
    auto checked = download(path);
    ASSERT_FALSE(checked.has_value()) << path;
    EXPECT_EQ(checked.error().message, notNew) << path;
  }
}

TEST_F(checkingLocal, downloadRefusesANameWhoseAbsenceCannotBeConfirmed) {
  // Beneath a regular file the lookup fails with "not a directory", not "no such file".
  auto checked = download(dir.file("plain") + "/x");
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message, notNew);

  if (::geteuid() == 0) GTEST_SKIP() << "root is never refused a lookup";
  std::string locked = dir.folder("locked");
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  // Without search permission the lookup fails, which does not show that the name is free. The
  // mode is put back before the assertions, since a failing one leaves the test at once and the
  // folder would stay locked.
  checked = download(locked + "/x");
  ::chmod(locked.c_str(), 0700);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message, notNew);
}

TEST(checkLocalDownload, joinsTheRemoteBaseNameOntoAnExistingFolder) {
  scratchFolder dir;
  std::string folder = dir.folder("in");
  // The two trailing slashes shrink to the one that joins folder and base name, and the "logs"
  // part of the remote path is dropped.
  auto made = checkLocal({folder + "//", "logs/run.log", copyDirection::download});
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->localPath, folder + "/run.log");
  // A link to a folder counts as the folder.
  made = checkLocal({dir.link("toFolder", folder), "logs/run.log", copyDirection::download});
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->localPath, (dir / "toFolder/run.log"));
  // A name that is not a folder is the name to create.
  std::string file = (dir / "new.log");
  made = checkLocal({file, "logs/run.log", copyDirection::download});
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->localPath, file);
}

}  // namespace
}  // namespace tw::remote
