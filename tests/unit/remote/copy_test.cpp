/*
 * Runs the limited writer, the quiet download and upload, and copyFile without a remote machine: a
 * lambda stands where the script would run, writes to the sink or inspects the input, and returns
 * the outcome under test. The tests then check the exit code, the error text and what is left on
 * disk. A download's bytes go to a temporary name beside the target and get the final name through
 * a link at the end, so the tests look for both names. The tests that touch files work in a
 * scratch folder of their own.
 */
#include "remote/copy.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/scratch_folder.h"

#include "copy_fakes.h"

namespace tw::remote {

using core::context, core::error, core::fail, core::outcome, core::result, core::status;

namespace {

namespace fs = std::filesystem;
using platform::byteSink;
using platform::byteSource;

// Refuses every block with a message unlike the writer's own, so a test can tell whose refusal
// came back.
class failingSink : public byteSink {
 public:
  result<std::size_t> write(std::string_view) override { return fail("write x: no space left on device"); }
};

// The steps of a row share one writer and so one budget. A refused block takes nothing from it:
// with a limit of 10, 4 bytes pass, 7 more would make 11 and are refused, and 6 still fit because
// the count stayed at 4.
TEST(limitedWriter, AcceptsBlocksUpToTheLimitAndRefusesAnOverflowingBlockWhole) {
  struct step {
    std::size_t size;
    bool accepted;
  };
  struct row {
    const char* name;
    std::int64_t limit;
    std::vector<step> steps;
  };
  const row rows[] = {
      {"exactly at the limit", 10, {{4, true}, {6, true}, {0, true}, {1, false}}},
      {"one byte over is refused whole", 10, {{4, true}, {7, false}, {6, true}}},
      {"a single block larger than the limit", 3, {{4, false}, {3, true}}},
      {"nothing left", 0, {{0, true}, {1, false}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    recordingSink inner;
    limitedWriter writer(inner, r.limit);
    std::string expected;
    char fill = 'a';
    for (const auto& s : r.steps) {
      // The letter moves on with each block, refused ones included, so bytes that slipped through
      // from a refused block would show in the inner sink: after "aaaa" and a refused block of
      // "b", the next one is "cccccc".
      std::string block(s.size, fill++);
      auto written = writer.write(block);
      if (s.accepted) {
        ASSERT_TRUE(written) << written.error().message;
        EXPECT_EQ(*written, s.size);
        expected += block;
      } else {
        ASSERT_FALSE(written);
        // The text names 128 MiB even where the row's limit is 3 or 10: it is fixed and not built
        // from the limit.
        EXPECT_EQ(written.error().message, "download exceeds 128 MiB");
      }
      // Compared after refusals too, which shows that no part of a refused block was passed on.
      EXPECT_EQ(inner.data, expected);
    }
  }
}

TEST(limitedWriter, PassesOnTheInnerSinksError) {
  failingSink inner;
  // Three bytes are well within the limit of 10, so the error can only come from the inner sink.
  limitedWriter writer(inner, 10);
  auto written = writer.write("abc");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "write x: no space left on device");
}

// Names in the folder that a download's temporary file would have.
std::vector<std::string> temporariesIn(const fs::path& folder) {
  std::vector<std::string> names;
  // Looks at the folder itself and not below it, which is enough because the temporary is made in
  // the same folder as the local name.
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(".tarnwick-copy-")) names.push_back(entry.path().string());
  return names;
}

copyRequest downloadOf(std::string local) { return {std::move(local), "remote/file.bin", copyDirection::download}; }

// A name without a folder part leaves the download to work out where its temporary goes; it must
// end up in the working folder.
TEST(download, ABareLocalNameLandsInTheWorkingFolder) {
  testing::scratchFolder dir;
  // The working folder belongs to the whole process, so it is put back before the checks;
  // otherwise later tests would run inside a folder that no longer exists.
  fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  auto result = downloadQuietly(downloadOf("x.bin"), [&](const std::string&, byteSource, byteSink& out) {
    (void)out.write("here");
    return outcome::ok();
  });
  fs::current_path(previous);
  EXPECT_FALSE(result.err);
  EXPECT_EQ(testing::contentsOf(dir / "x.bin"), "here");
}

// A status from the script becomes the exit code as it is (2 stays 2), while a failed tunnel or an
// overrun gives 1. The folder is checked for both names, since removing just one of them would
// still leave a trace.
TEST(download, EveryFailureLeavesNeitherTheLocalNameNorATemporary) {
  struct row {
    const char* name;
    std::function<outcome(byteSink&)> remote;
    int code;
    std::string message;
  };
  const row rows[] = {
      {"the script fails", [](byteSink&) { return outcome::ok(1); }, 1,
       "check the remote file and the 128 MiB limit"},
      {"the script fails after some output",
       [](byteSink& out) {
         (void)out.write("partial");
         return outcome::ok(2);
       },
       2, "check the remote file and the 128 MiB limit"},
      {"the tunnel fails", [](byteSink&) { return outcome::failed(error("ssh: handshake failed: EOF")); }, 1,
       "ssh: handshake failed: EOF"},
      // What ssh does when the sink refuses a block and the remote side exits 0.
      {"the budget is exceeded",
       [](byteSink& out) {
         // 128 blocks of 1 MiB fill the budget to its last byte, 134217728, and must all be
         // accepted. A refusal inside the loop returns another message, so a limit that is too low
         // fails the row as well.
         std::string block(1 << 20, 'b');
         for (int i = 0; i < 128; ++i)
           if (!out.write(block)) return outcome::failed(error("unexpected refusal"));
         // The single byte past the limit. If it were accepted, the outcome would be a success and
         // the check for an error below would fail.
         auto over = out.write("!");
         return over ? outcome::ok() : outcome::failed(over.error());
       },
       1, "download exceeds 128 MiB"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    testing::scratchFolder dir;
    std::string local = (dir / "x.bin");
    auto result =
        downloadQuietly(downloadOf(local), [&](const std::string&, byteSource, byteSink& out) { return r.remote(out); });
    EXPECT_EQ(result.code, r.code);
    ASSERT_TRUE(result.err);
    EXPECT_EQ(result.err->message, r.message);
    EXPECT_FALSE(fs::exists(local));
    EXPECT_TRUE(temporariesIn(dir.path()).empty());
  }
}

TEST(download, ALocalFileThatAppearedMeanwhileIsKeptAndTheLinkFails) {
  testing::scratchFolder dir;
  std::string local = (dir / "x.bin");
  auto result = downloadQuietly(downloadOf(local), [&](const std::string&, byteSource, byteSink& out) {
    // The file is made while the script runs, after the download has started, so a check for an
    // existing file at the start can't catch it. The final step has to notice: a link fails on a
    // name that is taken, where a rename would replace the other file.
    writeWhole(local, "someone else's");
    (void)out.write("downloaded");
    return outcome::ok();
  });
  EXPECT_EQ(result.code, 1);
  ASSERT_TRUE(result.err);
  EXPECT_EQ(result.err->message, "link " + local + ": file exists");
  EXPECT_EQ(testing::contentsOf(local), "someone else's");
  EXPECT_TRUE(temporariesIn(dir.path()).empty());
}

// The temporary is opened before the script is started, so a folder that doesn't exist costs no
// remote work. The flag proves that order.
TEST(download, AMissingLocalFolderFailsBeforeTheScriptRuns) {
  testing::scratchFolder dir;
  bool ran = false;
  auto result = downloadQuietly(downloadOf((dir / "nodir/x.bin")), [&](const std::string&, byteSource, byteSink&) {
    ran = true;
    return outcome::ok();
  });
  EXPECT_FALSE(ran);
  EXPECT_EQ(result.code, 1);
  ASSERT_TRUE(result.err);
  // The end of the temporary's name isn't known to the test, so the message is checked by its
  // start and its end, with the whole text printed on failure.
  EXPECT_TRUE(result.err->message.starts_with("open " + (dir / "nodir/.tarnwick-copy-"))) << result.err->message;
  EXPECT_TRUE(result.err->message.ends_with(": no such file or directory")) << result.err->message;
  EXPECT_EQ(result.err->systemErrno, ENOENT);
}

// What the upload's runner received: the script and the bytes its input yields.
TEST(upload, SendsTheFileFromItsStartWithItsSizeInTheScript) {
  testing::scratchFolder dir;
  std::string local = (dir / "notes.txt");
  writeWhole(local, "hello\n");
  uploadSeen seen;
  auto result = uploadQuietly({local, "out/notes.txt", copyDirection::upload}, recordUpload(seen));
  EXPECT_EQ(result.code, 0);
  EXPECT_FALSE(result.err);
  // "hello\n" is 6 bytes. The same number has to appear in the script and as the limit of the
  // input, so that both sides agree on how much is sent.
  EXPECT_EQ(seen.script, uploadScript("out/notes.txt", 6));
  EXPECT_EQ(seen.limit, 6u);
  EXPECT_EQ(seen.bytes, "hello\n");
}

// A failed upload always says what failed.
TEST(upload, SaysWhatTheScriptRefused) {
  struct row {
    outcome answer;
    int code;
    std::string message;
  };
  const row rows[] = {
      {outcome::ok(3), 1, "the remote path is a folder. End it with / to copy into it"},
      {outcome::ok(4), 1, "the file changed during the upload. Nothing was replaced"},
      {outcome::ok(1), 1, "upload failed (remote status 1)"},
      {outcome::ok(137), 137, "upload failed (remote status 137)"},
      {outcome::failed(error("ssh: handshake failed: EOF")), 1, "ssh: handshake failed: EOF"},
  };
  for (const auto& r : rows) {
    testing::scratchFolder dir;
    std::string local = dir.fileWith("notes.txt", "x");
    uploadSeen seen;
    auto result = uploadQuietly({local, "out", copyDirection::upload}, recordUpload(seen, r.answer));
    EXPECT_EQ(result.code, r.code) << r.message;
    ASSERT_TRUE(result.err) << r.message;
    EXPECT_EQ(result.err->message, r.message);
  }
}

// The limit is inclusive: a file of copyLimit bytes still reaches the runner, with that size in
// the script and on the input.
TEST(upload, AFileOfExactlyTheLimitIsSent) {
  testing::scratchFolder dir;
  std::string local = (dir / "big.bin");
  // The file has to exist before it can be resized. Growing it avoids writing 128 MiB, and its
  // bytes don't matter because the runner below never reads them.
  writeWhole(local, "");
  fs::resize_file(local, copyLimit);
  bool ran = false;
  auto result = uploadQuietly({local, "big.bin", copyDirection::upload}, [&](const std::string& script, byteSource input, byteSink&) {
    ran = true;
    EXPECT_EQ(script, uploadScript("big.bin", copyLimit));
    EXPECT_EQ(input.limit, static_cast<std::uint64_t>(copyLimit));
    return outcome::ok();
  });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(result.err);
}

// The same failure as in the quiet download, but through copyFile, which would set up the tunnel
// itself. The error must arrive unchanged, errno included.
TEST(copyFile, DownloadIntoAMissingFolderFailsWithoutATunnel) {
  testing::scratchFolder dir;
  // No HTTP client: the download must fail before a tunnel is tried.
  service::client c{"http://127.0.0.1:9", nullptr, "9"};
  std::string local = (dir / "nodir/x.bin");
  recordingSink errors;
  copyRequest request{local, "x.bin", copyDirection::download};
  auto result =
      copyFile(leasedMachine{{c, "token"}, "L1", ""}, context::background(), request, errors, progressDisplay::hidden);
  EXPECT_EQ(result.code, 1);
  ASSERT_TRUE(result.err);
  EXPECT_TRUE(result.err->message.starts_with("open " + (dir / "nodir/.tarnwick-copy-"))) << result.err->message;
  EXPECT_EQ(result.err->systemErrno, ENOENT);
}

}  // namespace
}  // namespace tw::remote
