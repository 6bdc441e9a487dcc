// Socket failures on Windows read as they do on Linux.
#include "platform/net/detail/socket_system.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>

#include <winsock2.h>
#include <windows.h>

namespace tw::platform::detail {

namespace {

TEST(windowsSocketErrors, readInTheWordsOfLinuxWithTheirErrno) {
  struct {
    int code;
    int errnoValue;
    const char* reason;
  } cases[] = {
      {WSAECONNREFUSED, ECONNREFUSED, "connection refused"},
      {WSAECONNRESET, ECONNRESET, "connection reset by peer"},
      {WSAEADDRINUSE, EADDRINUSE, "address already in use"},
      {WSAETIMEDOUT, ETIMEDOUT, "connection timed out"},
      {WSAENETUNREACH, ENETUNREACH, "network is unreachable"},
      {WSAEACCES, EACCES, "permission denied"},
      {ERROR_NETNAME_DELETED, ECONNRESET, "connection reset by peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto said = describeSocketError(c.code);
    EXPECT_EQ(said.errnoValue, c.errnoValue);
    EXPECT_EQ(said.reason, c.reason);
  }
}

TEST(windowsSocketErrors, anotherCodeGivesTheSystemsMessageOnOneLine) {
  auto said = describeSocketError(ERROR_INVALID_FUNCTION);
  EXPECT_EQ(said.errnoValue, 0);
  ASSERT_FALSE(said.reason.empty());
  EXPECT_EQ(said.reason.find_first_of("\r\n"), std::string::npos);
  EXPECT_NE(said.reason.back(), '.');
  EXPECT_FALSE(std::isupper(static_cast<unsigned char>(said.reason.front())));
}

}  // namespace
}  // namespace tw::platform::detail
