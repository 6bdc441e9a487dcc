#include "cli/copy_paths.h"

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

#include "platform/files.h"

namespace tw {
namespace {

using words = std::vector<std::string>;

const std::string id = "tw_0123456789abcdef";
const std::string usage = "use ./tarnwick scp file [id]:path or ./tarnwick scp [id]:path file";
const std::string notRegular = "select one regular file up to 128 MiB";
const std::string notNew = "choose a new local filename";
constexpr off_t uploadLimit = 134217728;

// A fresh folder under /tmp, removed with everything in it at the end of the test.
class scratchDir {
 public:
  scratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tw-copy-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~scratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  scratchDir(const scratchDir&) = delete;
  scratchDir& operator=(const scratchDir&) = delete;

  std::string at(std::string_view name) const { return path_ + "/" + std::string(name); }

  // A file of `size` bytes; large ones stay sparse, so they cost no disk.
  std::string file(std::string_view name, off_t size = 5) const {
    std::string path = at(name);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
  }
  std::string folder(std::string_view name) const {
    std::filesystem::create_directory(at(name));
    return at(name);
  }
  std::string link(std::string_view name, const std::string& target) const {
    std::filesystem::create_symlink(target, at(name));
    return at(name);
  }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// ---- copyPaths: the words alone ------------------------------------------

struct copyCase {
  words input;
  std::optional<copyRequest> expected;  // nothing: the usage message
};

copyCase toMachine(words input, std::string machine, std::string remote) {
  return {std::move(input), copyRequest{std::move(machine), "", std::move(remote), true}};
}
copyCase fromMachine(words input, std::string local, std::string machine = "") {
  return {std::move(input), copyRequest{std::move(machine), std::move(local), "", false}};
}
copyCase unusable(words input) { return {std::move(input), std::nullopt}; }

class copyPathsTable : public testing::TestWithParam<copyCase> {};

TEST_P(copyPathsTable, yieldsTheRequestOrTheUsageMessage) {
  const copyCase& c = GetParam();
  auto request = copyPaths(c.input);
  if (!c.expected) {
    ASSERT_FALSE(request.has_value()) << request->remotePath;
    EXPECT_EQ(request.error().message, usage);
    return;
  }
  ASSERT_TRUE(request.has_value()) << request.error().message;
  EXPECT_EQ(request->upload, c.expected->upload);
  EXPECT_EQ(request->machine, c.expected->machine);
  if (c.expected->upload) {
    EXPECT_EQ(request->remotePath, c.expected->remotePath);
    EXPECT_EQ(request->localPath, c.input[0]);
  } else {
    EXPECT_EQ(request->localPath, c.expected->localPath);
    EXPECT_EQ(request->remotePath, c.input[0].substr(c.input[0].find(':') + 1));
  }
}

INSTANTIATE_TEST_SUITE_P(
    rules, copyPathsTable,
    testing::Values(
        toMachine({"notes.txt", ":"}, "", "notes.txt"),
        toMachine({"dir/notes.txt", ":."}, "", "notes.txt"),
        toMachine({"dir/notes.txt", ":out/"}, "", "out/notes.txt"),
        toMachine({"notes.txt", ":out//"}, "", "out/notes.txt"),
        toMachine({"notes.txt", ":/"}, "", "/notes.txt"),
        toMachine({"notes.txt", ":a/../b/"}, "", "b/notes.txt"),
        toMachine({"notes.txt", ":a/../b"}, "", "a/../b"),
        toMachine({"notes.txt", ":./x"}, "", "./x"),
        toMachine({"notes.txt", ":../"}, "", "../notes.txt"),
        toMachine({"dir/", ":"}, "", "dir"),
        toMachine({"notes.txt", id + ":copy.txt"}, id, "copy.txt"),
        toMachine({"notes.txt", id + ":"}, id, "notes.txt"),
        toMachine({"notes.txt", ":a:b"}, "", "a:b"),
        toMachine({"notes.txt", std::string(":") + std::string(1024, 'r')}, "", std::string(1024, 'r')),
        toMachine({"n", std::string(":") + std::string(1023, 'r') + "/"}, "", std::string(1023, 'r') + "/n"),
        fromMachine({":data.bin", "."}, "data.bin"),
        fromMachine({":logs/run.log", "/tmp"}, "/tmp/run.log"),
        fromMachine({":logs/run.log", "/tmp/"}, "/tmp/run.log"),
        fromMachine({id + ":a:b", "/tmp"}, "/tmp/a:b", id),
        fromMachine({":logs/run.log", "/nonexistent-tw-folder/saved.log"}, "/nonexistent-tw-folder/saved.log"),
        fromMachine({":x", "./saved//y"}, "./saved//y"),
        unusable({"notes.txt", "tw_0123456789ABCDEF:x"}),
        unusable({"notes.txt", "tw_0123456789abcde:x"}),
        unusable({"notes.txt", "host:x"}),
        unusable({"a:b.txt", ":x"}),
        unusable({"a.txt", "b.txt"}),
        unusable({"", ":x"}),
        unusable({":x", ""}),
        unusable({":x"}),
        unusable({}),
        unusable({"a", ":x", "b"}),
        unusable({"notes.txt", std::string(":") + std::string(1025, 'r')}),
        unusable({"notes.txt", std::string(":") + std::string(1024, 'r') + "/"}),
        unusable({"notes.txt", ":a\nb"}),
        unusable({"notes.txt", ":a\rb"}),
        unusable({"notes.txt", std::string(":a\0b", 4)}),
        unusable({":a\nb", "x"}),
        unusable({":logs/", "x"}),
        unusable({":", "x"}),
        unusable({":.", "x"}),
        unusable({":..", "x"}),
        unusable({":logs/..", "x"}),
        unusable({":logs/.", "x"}),
        unusable({":/", "x"})));

// ---- checkLocal: the words held against real files ------------------------

class checkLocalTest : public testing::Test {
 protected:
  status upload(const std::string& local) { return checkLocal(words{local, ":"}); }
  status download(const std::string& local) { return checkLocal(words{":remote.txt", local}); }
  scratchDir dir;
};

TEST_F(checkLocalTest, uploadAcceptsARegularFileUpTo128MiB) {
  EXPECT_TRUE(upload(dir.file("small")).has_value());
  EXPECT_TRUE(upload(dir.file("empty", 0)).has_value());
  EXPECT_TRUE(upload(dir.file("limit", uploadLimit)).has_value());
}

TEST_F(checkLocalTest, uploadRefusesWhatIsNotOneSmallRegularFile) {
  std::string fifo = dir.at("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string socketPath = dir.at("sock");
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(sock);

  for (const std::string& path : {dir.file("large", uploadLimit + 1), dir.folder("folder"),
                                  dir.link("link", dir.file("target")), fifo, socketPath,
                                  std::string("/dev/null")}) {
    auto checked = upload(path);
    ASSERT_FALSE(checked.has_value()) << path;
    EXPECT_EQ(checked.error().message, notRegular) << path;
  }
}

TEST_F(checkLocalTest, uploadPassesOnTheSystemErrorUnchanged) {
  std::string missing = dir.at("missing");
  auto checked = upload(missing);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message, "lstat " + missing + ": no such file or directory");
  EXPECT_EQ(checked.error().systemErrno, ENOENT);

  std::string underFile = dir.file("plain") + "/x";
  checked = upload(underFile);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message, "lstat " + underFile + ": not a directory");
}

TEST_F(checkLocalTest, downloadWantsANameThatDoesNotExist) {
  EXPECT_TRUE(download(dir.at("new.txt")).has_value());
  // A folder receives the remote base name, which must itself be new.
  EXPECT_TRUE(download(dir.folder("into")).has_value());

  std::filesystem::create_directory(dir.at("taken"));
  std::ofstream(dir.at("taken/remote.txt")) << "x";
  for (const std::string& path : {dir.file("existing"), dir.at("taken"), dir.link("dangling", dir.at("nowhere")),
                                  dir.link("toFile", dir.file("linked"))}) {
    auto checked = download(path);
    ASSERT_FALSE(checked.has_value()) << path;
    EXPECT_EQ(checked.error().message, notNew) << path;
  }
}

TEST_F(checkLocalTest, downloadRefusesANameWhoseAbsenceCannotBeConfirmed) {
  // Beneath a regular file the lookup fails with "not a directory", not "no such file".
  auto checked = download(dir.file("plain") + "/x");
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message, notNew);

  if (::geteuid() == 0) GTEST_SKIP() << "root is never refused a lookup";
  std::string locked = dir.folder("locked");
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  checked = download(locked + "/x");
  ::chmod(locked.c_str(), 0700);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message, notNew);
}

TEST_F(checkLocalTest, passesOnTheUsageMessage) {
  auto checked = checkLocal(words{"a.txt", "b.txt"});
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message, usage);
}

TEST(copyPathsDownload, joinsTheRemoteBaseNameOntoAnExistingFolder) {
  scratchDir dir;
  std::string folder = dir.folder("in");
  auto request = copyPaths(words{":logs/run.log", folder + "//"});
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->localPath, folder + "/run.log");
  // A link to a folder counts as the folder.
  request = copyPaths(words{":logs/run.log", dir.link("toFolder", folder)});
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->localPath, dir.at("toFolder/run.log"));
  // A file is a name to create, not a place to copy into.
  std::string file = dir.file("file");
  request = copyPaths(words{":logs/run.log", file});
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->localPath, file);
}

// ---- the two path operations ----------------------------------------------

struct baseNameCase {
  std::string path, base;
};

class baseNameTable : public testing::TestWithParam<baseNameCase> {};

TEST_P(baseNameTable, keepsTheLastElement) { EXPECT_EQ(platform::baseName(GetParam().path), GetParam().base); }

INSTANTIATE_TEST_SUITE_P(paths, baseNameTable,
                         testing::Values(baseNameCase{"", "."}, baseNameCase{"/", "/"}, baseNameCase{"///", "/"},
                                         baseNameCase{"a", "a"}, baseNameCase{"a/b", "b"}, baseNameCase{"a/b//", "b"},
                                         baseNameCase{"/a", "a"}, baseNameCase{"a/.", "."},
                                         baseNameCase{"a/..", ".."}, baseNameCase{"a//b", "b"}));

struct joinCase {
  std::string first, second, joined;
};

class joinTable : public testing::TestWithParam<joinCase> {};

TEST_P(joinTable, joinsAndCleans) {
  const joinCase& c = GetParam();
  EXPECT_EQ(platform::joinPath(c.first, c.second), c.joined) << c.first << " + " << c.second;
}

INSTANTIATE_TEST_SUITE_P(
    paths, joinTable,
    testing::Values(joinCase{"", "x", "x"}, joinCase{"", "", "."}, joinCase{".", "x", "x"},
                    joinCase{"out//", "x", "out/x"}, joinCase{"/", "x", "/x"}, joinCase{"/", "", "/"},
                    joinCase{"a", "", "a"}, joinCase{"a/../b/", "x", "b/x"}, joinCase{"a/./b", "..", "a"},
                    joinCase{"a/..", "..", ".."}, joinCase{"../..", "x", "../../x"}, joinCase{"..", "..", "../.."},
                    joinCase{"/..", "x", "/x"}, joinCase{"/../..", "", "/"}, joinCase{"a/b/../..", "..", ".."},
                    joinCase{"//a//", "b//", "/a/b"}, joinCase{"a", "/", "a"}, joinCase{"./.", ".", "."}));

}  // namespace
}  // namespace tw
