#include "remote/progress.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/unicode.h"
#include "support/console.h"

namespace tw::remote {

using core::columnWidth, core::decodeUtf8, core::decodedChar, core::isPrintableCategory;

namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t mib = 1024 * 1024;

TEST(progressLine, rendersNameBytesShareRateAndTimeLeft) {
  EXPECT_EQ(progressLine::render("big.bin", 32 * mib, 128 * mib, 2s, 80),
            "big.bin  32.0 MiB / 128.0 MiB  25%  16.0 MiB/s  0:06 left");
  EXPECT_EQ(progressLine::render("big.bin", 128 * mib, 128 * mib, 4s, 80),
            "big.bin  128.0 MiB / 128.0 MiB  100%  32.0 MiB/s");
  // A download's size is not known ahead.
  EXPECT_EQ(progressLine::render("log.txt", 1536, std::nullopt, 1s, 80), "log.txt  1.5 KiB  1.5 KiB/s");
  EXPECT_EQ(progressLine::render("empty", 0, 0, 0s, 80), "empty  0 B / 0 B  100%  0 B/s");
  // A name from anywhere is shown, not obeyed, and kept short.
  EXPECT_EQ(progressLine::render("a\x1b[2Jb", 0, std::nullopt, 1s, 80), "a\\u001b[2Jb  0 B  0 B/s");
  EXPECT_EQ(progressLine::render(std::string(40, 'n'), 0, std::nullopt, 1s, 80),
            std::string(29, 'n') + "...  0 B  0 B/s");
}

// The columns a line takes on a terminal; fails the test on bytes that are
// not whole UTF-8 characters or on a control character.
int columnsOf(std::string_view line) {
  int columns = 0;
  while (!line.empty()) {
    decodedChar d = decodeUtf8(line);
    EXPECT_TRUE(d.valid) << "a cut inside a character";
    EXPECT_TRUE(d.code == U' ' || isPrintableCategory(d.code)) << "character " << static_cast<unsigned>(d.code);
    columns += columnWidth(d.code);
    line.remove_prefix(d.length);
  }
  return columns;
}

struct fitCase {
  const char* name;
  std::string fileName;
  std::optional<int> columns;
  std::string line;  // as rendered for 100 of 128 MiB after 2 s
};

void PrintTo(const fitCase& c, std::ostream* os) { *os << c.name; }

class progressFit : public ::testing::TestWithParam<fitCase> {};

TEST_P(progressFit, staysOnOneLineNarrowerThanTheTerminal) {
  const fitCase& c = GetParam();
  std::string line = progressLine::render(c.fileName, 100 * mib, 128 * mib, 2s, c.columns);
  EXPECT_EQ(line, c.line);
  EXPECT_LT(columnsOf(line), c.columns.value_or(0) > 0 ? *c.columns : 80);
}

const std::string cjk = "\u65e5\u672c\u8a9e\u306e\u30d5\u30a1\u30a4\u30eb\u540d\u304c\u3068\u3066\u3082\u9577\u3044.bin";
const std::string accented = "e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301";
const std::string upload = "  100.0 MiB / 128.0 MiB  78%  50.0 MiB/s  0:01 left";

INSTANTIATE_TEST_SUITE_P(
    names, progressFit,
    ::testing::Values(
        fitCase{"short80", "a.bin", 80, "a.bin" + upload},
        fitCase{"unknownWidthIs80", "a.bin", std::nullopt, "a.bin" + upload},
        fitCase{"zeroWidthIs80", "a.bin", 0, "a.bin" + upload},
        // 28 columns are left for the name beside an upload's figures.
        fitCase{"fits80", std::string(28, 'x'), 80, std::string(28, 'x') + upload},
        fitCase{"thirtyTwo80", std::string(32, 'x'), 80, std::string(25, 'x') + "..." + upload},
        // 15 wide characters and ".bin" take 34 columns; cut between characters.
        fitCase{"wide80", cjk, 80,
                "\u65e5\u672c\u8a9e\u306e\u30d5\u30a1\u30a4\u30eb\u540d\u304c\u3068\u3066..." + upload},
        // 12 characters of two code points each, 12 columns.
        fitCase{"combining80", accented, 80, accented + upload},
        fitCase{"lineFeed80", "two\nlines.txt", 80, "two\\u000alines.txt" + upload},
        fitCase{"escapes80", std::string(8, '\x01'), 80, "\\u0001\\u0001\\u0001\\u0001..." + upload},
        fitCase{"invalidByte80", "a\xff", 80, "a\xEF\xBF\xBD" + upload},
        // On 40 columns the rate and the time left give way to the name.
        fitCase{"short40", "a.bin", 40, "a.bin  100.0 MiB / 128.0 MiB  78%"},
        fitCase{"long40", std::string(40, 'x'), 40, "xxxxxxxx...  100.0 MiB / 128.0 MiB  78%"},
        fitCase{"wide40", cjk, 40, "\u65e5\u672c\u8a9e\u306e...  100.0 MiB / 128.0 MiB  78%"},
        fitCase{"combining40", accented, 40, "e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301..."
                                             "  100.0 MiB / 128.0 MiB  78%"},
        fitCase{"escapes40", std::string(8, '\x01'), 40, "\\u0001...  100.0 MiB / 128.0 MiB  78%"},
        // On 20 columns only the name and the bytes done are left.
        fitCase{"short20", "a.bin", 20, "a.bin  100.0 MiB"},
        fitCase{"long20", std::string(40, 'x'), 20, "xxxxxxxxxxxxxxxx..."},
        fitCase{"wide20", cjk, 20, "\u65e5\u672c\u8a9e\u306e\u30d5\u30a1\u30a4\u30eb..."},
        fitCase{"lineFeed20", "a\nb", 20, "a\\u000ab  100.0 MiB"}),
    [](const ::testing::TestParamInfo<fitCase>& info) { return info.param.name; });

TEST(progressLine, drawsAtOnceAtMostTenTimesASecondAndClearsAtTheEnd) {
  testing::stringSink terminal;
  {
    progressLine progress(terminal, "x", 100, progressDisplay::shown, [] { return 40; });
    for (int i = 0; i < 100; ++i) progress.add(1);  // all within far less than 100 ms
    EXPECT_EQ(terminal.text, "\r\x1b[K" + progressLine::render("x", 0, 100, 0s, 40));
  }
  EXPECT_TRUE(terminal.text.ends_with("\r\x1b[K"));
}

TEST(progressLine, readsTheWidthAtEveryRedraw) {
  testing::stringSink terminal;
  int columns = 80;
  progressLine progress(terminal, std::string(40, 'x'), std::nullopt, progressDisplay::shown, [&] { return columns; });
  EXPECT_EQ(terminal.text, "\r\x1b[K" + std::string(29, 'x') + "...  0 B  0 B/s");
  columns = 20;
  std::this_thread::sleep_for(110ms);
  progress.add(1);
  EXPECT_TRUE(terminal.text.ends_with("\r\x1b[K" + std::string(11, 'x') + "...  1 B")) << terminal.text;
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
}  // namespace tw::remote
