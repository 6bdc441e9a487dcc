/*
 * Follows the words after "scp" to a copy request in two stages. fromWords runs the real grammar
 * and yields a machine and a request, or the usage error; a parameterised table covers that stage.
 * checkedFromWords then adds checkLocal, and the later tests try it on real files, where the
 * errors concern the files instead of the words. Table rows leave one path of the request blank,
 * and the table's test derives the expected value for it from the input.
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

#include "cli/grammar.h"
#include "support/scratch_folder.h"

namespace tw::remote {

using core::fail, core::result, core::status;

namespace {

using testing::scratchFolder;
using words = std::vector<std::string>;

// A machine id in the accepted form; the table refuses the same id with capital letters or one
// digit short.
const std::string id = "tw_0123456789abcdef";
const std::string usage = "use ./tarnwick scp file [id]:path or ./tarnwick scp [id]:path file";
const std::string notRegular = "select one regular file up to 128 MiB";
const std::string notNew = "choose a new local filename";
constexpr off_t uploadLimit = 134217728;
static_assert(copyLimit == uploadLimit);

// A request as the program makes it from the words after "scp": the grammar
// splits them and makes the request, which the command layer hands on.
struct madeRequest {
  // Empty when the words give no id before the colon, as in ":out/".
  std::string machine;
  copyRequest request;
};

result<madeRequest> fromWords(const words& input) {
  words line{"scp"};
  line.insert(line.end(), input.begin(), input.end());
  auto [inv, err] = cli::parse(line);
  if (err) return fail(*err);
  // The copy part is read only after the parse has succeeded; a failed parse has already returned.
  const cli::copyPaths& paths = *inv.copy;
  // The grammar has a direction type of its own, so the value is translated here; anything but
  // upload becomes download.
  auto way = paths.way == cli::copyDirection::upload ? copyDirection::upload : copyDirection::download;
  return madeRequest{inv.machine, copyRequest{paths.local, paths.remote, way}};
}

// The same request after checkLocal, which completes a download into a folder.
result<madeRequest> checkedFromWords(const words& input) {
  auto made = fromWords(input);
  // Unusable words end here with the usage error, before checkLocal looks at a file.
  if (!made) return made;
  auto checked = checkLocal(made->request);
  if (!checked) return fail(checked.error());
  // Replaces the whole request, since checkLocal may have extended the local path; the machine
  // still comes from the words.
  made->request = std::move(*checked);
  return made;
}

// ---- the words alone -------------------------------------------------------

struct copyCase {
  words input;
  std::optional<madeRequest> expected;  // nothing: the usage message
};

// The local path is left blank because the test compares it with the first word, unchanged. For
// "dir/" and ":" the request keeps "dir/" as its local path while the remote path becomes "dir".
copyCase toMachine(words input, std::string machine, std::string remote) {
  return {std::move(input),
          madeRequest{std::move(machine), copyRequest{"", std::move(remote), copyDirection::upload}}};
}
// The remote path is left blank; the test expects all that follows the first colon of the first
// word, so an id followed by ":a:b" gives "a:b".
copyCase fromMachine(words input, std::string local, std::string machine = "") {
  return {std::move(input),
          madeRequest{std::move(machine), copyRequest{std::move(local), "", copyDirection::download}}};
}
copyCase unusable(words input) { return {std::move(input), std::nullopt}; }

// Short and stable in test names: the words, escaped and cut.
void PrintTo(const copyCase& c, std::ostream* os) {
  std::string shown;
  for (const auto& word : c.input) {
    if (!shown.empty()) shown += ' ';
    // The unsigned type keeps bytes above 0x7f from turning negative. Anything outside printable
    // ASCII becomes a question mark, and each word stops at 24 characters, so the paths of 1024
    // characters stay readable.
    for (unsigned char ch : word.substr(0, 24)) shown += ch >= 0x20 && ch < 0x7f ? std::string(1, static_cast<char>(ch)) : "?";
  }
  *os << '[' << shown << ']';
}

// Test names must be unique and are limited to letters, digits and underscores, so the words
// themselves cannot serve. The kind and position do: the first row becomes upload0 and the first
// download row download15.
std::string caseName(const ::testing::TestParamInfo<copyCase>& info) {
  const auto& expected = info.param.expected;
  const char* kind = !expected ? "refused" : expected->request.upload() ? "upload" : "download";
  return kind + std::to_string(info.index);
}

class copyRequestTable : public ::testing::TestWithParam<copyCase> {};

TEST_P(copyRequestTable, yieldsTheRequestOrTheUsageMessage) {
  const copyCase& c = GetParam();
  auto made = fromWords(c.input);
  if (!c.expected) {
    ASSERT_FALSE(made.has_value()) << made->request.remotePath;
    EXPECT_EQ(made.error().message, usage);
    return;
  }
  ASSERT_TRUE(made.has_value()) << made.error().message;
  const copyRequest& request = made->request;
  const copyRequest& expected = c.expected->request;
  EXPECT_EQ(request.way, expected.way);
  EXPECT_EQ(made->machine, c.expected->machine);
  if (expected.upload()) {
    EXPECT_EQ(request.remotePath, expected.remotePath);
    EXPECT_EQ(request.localPath, c.input[0]);
  } else {
    EXPECT_EQ(request.localPath, expected.localPath);
    EXPECT_EQ(request.remotePath, c.input[0].substr(c.input[0].find(':') + 1));
  }
}

// An empty, "." or slash-ended remote path stands for a folder and receives the local base name;
// only then is it tidied, so ":a/../b/" gives "b/notes.txt" while ":a/../b" stays as written. The
// limit of 1024 bytes applies after joining: 1022 plus "/n" make 1024 and pass, 1023 plus "/n"
// make 1025 and fail. A download needs a remote path ending in a file name, so ":logs/", ":." and
// ":logs/.." are refused. The explicit length 4 keeps the zero byte in its string.
INSTANTIATE_TEST_SUITE_P(
    rules, copyRequestTable,
    ::testing::Values(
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
        toMachine({"n", std::string(":") + std::string(1022, 'r') + "/"}, "", std::string(1022, 'r') + "/n"),
        // A local folder gets the remote base name from checkLocal, below.
        fromMachine({":data.bin", "."}, "."),
        fromMachine({":logs/run.log", "/tmp"}, "/tmp"),
        fromMachine({":logs/run.log", "/tmp/"}, "/tmp/"),
        fromMachine({id + ":a:b", "/tmp"}, "/tmp", id),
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
        // The rules hold for the path as sent, with the local name joined to a folder.
        unusable({"n", std::string(":") + std::string(1023, 'r') + "/"}),
        unusable({"dir/a\nb", ":out/"}),
        unusable({"a\rb", ":"}),
        unusable({std::string(30, 'n'), std::string(":") + std::string(1000, 'r') + "/"}),
        unusable({"notes.txt", ":a\rb"}),
        unusable({"notes.txt", std::string(":a\0b", 4)}),
        unusable({":a\nb", "x"}),
        unusable({":logs/", "x"}),
        unusable({":", "x"}),
        unusable({":.", "x"}),
        unusable({":..", "x"}),
        unusable({":logs/..", "x"}),
        unusable({":logs/.", "x"}),
        unusable({":/", "x"})),
    caseName);

// ---- checkLocal: the words held against real files ------------------------

class checkLocalTest : public ::testing::Test {
 protected:
  static status checked(const words& input) {
    auto made = checkedFromWords(input);
    if (!made) return fail(made.error());
    return {};
  }
  // A bare colon stands for the local base name, so the outcome depends on the local file alone.
  status upload(const std::string& local) { return checked(words{local, ":"}); }
  status download(const std::string& local) { return checked(words{":remote.txt", local}); }
  scratchFolder dir;
};

TEST_F(checkLocalTest, uploadAcceptsARegularFileUpTo128MiB) {
  EXPECT_TRUE(upload(dir.file("small")).has_value());
  EXPECT_TRUE(upload(dir.file("empty", 0)).has_value());
  EXPECT_TRUE(upload(dir.file("limit", uploadLimit)).has_value());
}

TEST_F(checkLocalTest, uploadRefusesWhatIsNotOneSmallRegularFile) {
  std::string fifo = (dir / "fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string socketPath = (dir / "sock");
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
  // bind puts the socket's name in the folder, where it stays after the close.
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(sock);

  // These names all pass the grammar, so the refusal comes from checkLocal. The link is refused
  // although its target is an acceptable file.
  for (const std::string& path : {dir.file("large", uploadLimit + 1), dir.folder("folder"),
                                  dir.link("link", dir.file("target")), fifo, socketPath,
                                  std::string("/dev/null")}) {
    auto checked = upload(path);
    ASSERT_FALSE(checked.has_value()) << path;
    EXPECT_EQ(checked.error().message, notRegular) << path;
  }
}

TEST_F(checkLocalTest, uploadPassesOnTheSystemErrorUnchanged) {
  // A failed lookup keeps the system's own wording instead of the notRegular message, here for a
  // missing name and below for a path beneath a plain file.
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

TEST_F(checkLocalTest, downloadWantsANameThatDoesNotExist) {
  EXPECT_TRUE(download((dir / "new.txt")).has_value());
  // A folder receives the remote base name, which must itself be new.
  EXPECT_TRUE(download(dir.folder("into")).has_value());

  // The folder itself is no obstacle; the joined name, taken/remote.txt, is.
  std::filesystem::create_directory((dir / "taken"));
  std::ofstream((dir / "taken/remote.txt")) << "x";
  for (const std::string& path : {dir.file("existing"), (dir / "taken"), dir.link("dangling", (dir / "nowhere")),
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
  // Mode 0 on the folder blocks the lookup. It is restored before the assertions, which leave the
  // test at once on failure, so that the folder does not stay locked.
  checked = download(locked + "/x");
  ::chmod(locked.c_str(), 0700);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message, notNew);
}

TEST(copyRequestDownload, joinsTheRemoteBaseNameOntoAnExistingFolder) {
  scratchFolder dir;
  std::string folder = dir.folder("in");
  // The grammar leaves doubled slashes in a local path alone, as the table's "./saved//y" row
  // shows; checkLocal reduces them when it joins the base name.
  auto made = checkedFromWords(words{":logs/run.log", folder + "//"});
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->request.localPath, folder + "/run.log");
  // A link to a folder counts as the folder.
  made = checkedFromWords(words{":logs/run.log", dir.link("toFolder", folder)});
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->request.localPath, (dir / "toFolder/run.log"));
  // A name that is not a folder is the name to create.
  std::string file = (dir / "new.log");
  made = checkedFromWords(words{":logs/run.log", file});
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->request.localPath, file);
}

}  // namespace
}  // namespace tw::remote
