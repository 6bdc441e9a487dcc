#include "remote/progress.h"

#include <gtest/gtest.h>

#include "support/console.h"

namespace tw {
namespace {

using namespace std::chrono_literals;

TEST(progressLine, rendersNameBytesShareRateAndTimeLeft) {
  constexpr std::uint64_t mib = 1024 * 1024;
  EXPECT_EQ(progressLine::render("big.bin", 32 * mib, 128 * mib, 2s),
            "big.bin  32.0 MiB / 128.0 MiB  25%  16.0 MiB/s  0:06 left");
  EXPECT_EQ(progressLine::render("big.bin", 128 * mib, 128 * mib, 4s), "big.bin  128.0 MiB / 128.0 MiB  100%  32.0 MiB/s");
  // A download's size is not known ahead.
  EXPECT_EQ(progressLine::render("log.txt", 1536, std::nullopt, 1s), "log.txt  1.5 KiB  1.5 KiB/s");
  EXPECT_EQ(progressLine::render("empty", 0, 0, 0s), "empty  0 B / 0 B  100%  0 B/s");
  // A name from anywhere is shown, not obeyed, and kept short.
  EXPECT_EQ(progressLine::render("a\x1b[2Jb", 0, std::nullopt, 1s), "a\\u001b[2Jb  0 B  0 B/s");
  EXPECT_EQ(progressLine::render(std::string(40, 'n'), 0, std::nullopt, 1s).substr(0, 32),
            std::string(29, 'n') + "...");
}

TEST(progressLine, drawsAtOnceAtMostTenTimesASecondAndClearsAtTheEnd) {
  testing::stringSink terminal;
  {
    progressLine progress(terminal, "x", 100, progressDisplay::shown);
    for (int i = 0; i < 100; ++i) progress.add(1);  // all within far less than 100 ms
    EXPECT_EQ(terminal.text, "\r\x1b[K" + progressLine::render("x", 0, 100, 0s));
  }
  EXPECT_TRUE(terminal.text.ends_with("\r\x1b[K"));
}

TEST(progressLine, hiddenDrawsNothing) {
  testing::stringSink terminal;
  {
    progressLine progress(terminal, "x", 100, progressDisplay::hidden);
    progress.add(50);
  }
  EXPECT_EQ(terminal.text, "");
}

}  // namespace
}  // namespace tw
