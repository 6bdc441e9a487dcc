#include "core/system_error.h"

#include <cerrno>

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

}  // namespace
}  // namespace tw::core
