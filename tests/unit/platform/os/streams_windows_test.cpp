/*
 * Checks descriptorSink on Windows pipes and on a console screen buffer. The pipe tests compare
 * the bytes a reader receives and the error given when the reader has gone. The console test sets
 * a known mode and code page, looks at both while the sink lives and after it has gone, and reads
 * the screen back to see what was drawn.
 */
#include "platform/os/streams.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

#include "support/windows_handles.h"

namespace tw::platform {

using testing::pipeEnds;

namespace {

class sinkPipes : public ::testing::TestWithParam<bool> {};

// Every byte arrives as it was written: no line ends are added, whatever
// kind of pipe the program was given.
TEST_P(sinkPipes, everyByteReachesThePipesReader) {
  pipeEnds pipe(GetParam());
  std::string sent(1 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7);
  std::string received;
  // Must run beside the writes: a pipe's buffer need not hold 1 MiB, and a write to a full one
  // would wait for a reader that had not begun.
  std::thread reader([&] { received = pipe.drain(); });
  {
    descriptorSink sink(pipe.fd[1], "standard output");
    EXPECT_TRUE(writeWhole(sink, sent));
    // Text mode would turn this into "\r\n\r\r\n", so a translating descriptor shows at once.
    EXPECT_TRUE(writeWhole(sink, "\n\r\n"));
  }
  // The reader sees the end only after the write end is closed, so this comes before the join.
  pipe.closeEnd(1);
  reader.join();
  EXPECT_EQ(received, sent + "\n\r\n");
}

INSTANTIATE_TEST_SUITE_P(plainAndOverlapped, sinkPipes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "overlapped" : "plain"; });

TEST(descriptorSink, aPipeWhoseReaderHasGoneIsABrokenPipe) {
  pipeEnds pipe;
  pipe.closeEnd(0);
  descriptorSink sink(pipe.fd[1], "standard output");
  auto written = writeWhole(sink, "anyone?");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "write standard output: broken pipe");
  EXPECT_EQ(written.error().systemErrno, EPIPE);
}

// A console gets UTF-8 and VT sequences while the sink lives, and a
// character that comes in two writes reaches it whole.
TEST(descriptorSink, aConsoleTakesUtf8AndVtSequencesAndWholeCharacters) {
  if (auto why = testing::noConsoleForTests(); !why.empty()) GTEST_SKIP() << why;
  HANDLE screen = ::CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                              CONSOLE_TEXTMODE_BUFFER, nullptr);
  ASSERT_NE(screen, INVALID_HANDLE_VALUE);
  int fd = testing::descriptorOf(screen, _O_WRONLY);
  DWORD found = 0;
  ASSERT_TRUE(::GetConsoleMode(screen, &found));
  // VT processing is turned off and code page 437 chosen so that the sink has something to change
  // and something to put back.
  ASSERT_TRUE(::SetConsoleMode(screen, found & ~ENABLE_VIRTUAL_TERMINAL_PROCESSING));
  UINT codePage = ::GetConsoleOutputCP();
  ASSERT_TRUE(::SetConsoleOutputCP(437));
  {
    descriptorSink sink(fd, "standard output");
    DWORD mode = 0;
    ::GetConsoleMode(screen, &mode);
    EXPECT_NE(mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING, 0u);
    EXPECT_EQ(::GetConsoleOutputCP(), static_cast<UINT>(CP_UTF8));
    // The two bytes of é, c3 a9, are split over two writes; passing c3 on alone would draw a wrong
    // character.
    EXPECT_TRUE(writeWhole(sink, "caf\xc3"));
    EXPECT_TRUE(writeWhole(sink, "\xa9 \x1b[1mX\x1b[0m"));
    wchar_t shown[6] = {};
    DWORD n = 0;
    // Six cells are enough for "café X", because the escape sequences that switch bold on and off
    // take up none when the console obeys them.
    ASSERT_TRUE(::ReadConsoleOutputCharacterW(screen, shown, 6, COORD{0, 0}, &n));
    EXPECT_EQ(std::wstring(shown, n), L"caf\u00e9 X");
  }
  DWORD after = 0;
  ::GetConsoleMode(screen, &after);
  EXPECT_EQ(after, found & ~ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  EXPECT_EQ(::GetConsoleOutputCP(), 437u);
  ::SetConsoleOutputCP(codePage);
  ::_close(fd);
}

}  // namespace
}  // namespace tw::platform
