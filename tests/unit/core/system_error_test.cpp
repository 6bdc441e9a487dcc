#include "core/system_error.h"

#include <cerrno>
#include <string_view>

#include <gtest/gtest.h>

namespace tw::core {
namespace {

// The operation, the path and the system's reason with a lower-case start;
// the errno stays testable behind any prefix a caller adds.
TEST(systemError, namesTheOperationThePathAndTheReasonAndKeepsTheErrno) {
  auto given = systemError("open", "/tmp/x", ENOENT).wrap("select a regular file (no symlinks): ");
  EXPECT_EQ(given.message, "select a regular file (no symlinks): open /tmp/x: no such file or directory");
  EXPECT_EQ(given.systemErrno, ENOENT);

  errno = EACCES;
  auto current = systemError("mkdir", "a b");
  EXPECT_EQ(current.message, "mkdir a b: permission denied");
  EXPECT_EQ(current.systemErrno, EACCES);
  EXPECT_EQ(systemReason(ELOOP), "too many levels of symbolic links");
}

// The reasons read the same on every system, also where its C library words
// them otherwise or not at all (the sockets' and links' on Windows).
TEST(systemReason, wordsEveryReasonAsOnLinux) {
  struct row {
    int value;
    std::string_view reason;
  };
  const row rows[] = {
      {EADDRINUSE, "address already in use"},
      {ECONNREFUSED, "connection refused"},
      {ECONNRESET, "connection reset by peer"},
      {ETIMEDOUT, "connection timed out"},
      {EHOSTUNREACH, "no route to host"},
      {ELOOP, "too many levels of symbolic links"},
      {ENOTEMPTY, "directory not empty"},
      {EXDEV, "invalid cross-device link"},
      {EDEADLK, "resource deadlock avoided"},
      {ERANGE, "numerical result out of range"},
      {ENOENT, "no such file or directory"},
  };
  for (const row& r : rows) EXPECT_EQ(systemReason(r.value), r.reason) << r.value;
}

}  // namespace
}  // namespace tw::core
