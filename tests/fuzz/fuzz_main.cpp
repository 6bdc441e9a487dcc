// The entry point of every fuzz target. Built with AFL++'s compiler it reads
// test cases from the fuzzer's shared memory in a persistent loop; given file
// or folder names (or built with any other compiler) it replays those files.
#include <unistd.h>  // read(), in the test case macros of AFL++

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz_check.h"

namespace tw::fuzz {

void violated(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "invariant violated: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

utf8Char readUtf8(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = lead >= 0xF8 ? 0 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || text.size() < length) return {};
  char32_t code = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {};
    code = code << 6 | (byte(i) & 0x3F);
  }
  constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  if (code < smallest[length] || code > 0x10FFFF || surrogate) return {};
  return {code, length};
}

bool isValidUtf8(std::string_view text) {
  while (!text.empty()) {
    auto c = readUtf8(text);
    if (c.length == 0) return false;
    text.remove_prefix(c.length);
  }
  return true;
}

std::string replaceInvalidUtf8(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    auto c = readUtf8(text);
    std::size_t length = c.length == 0 ? 1 : c.length;
    out += c.length == 0 ? std::string_view("\xEF\xBF\xBD") : text.substr(0, length);
    text.remove_prefix(length);
  }
  return out;
}

namespace {

// An exact-size heap copy, so that AddressSanitizer sees a read past the end.
void runCopy(const char* data, std::size_t size) {
  std::vector<char> input(data, data + size);
  fuzzOne(std::string_view(input.data(), input.size()));
}

void replayFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) violated("cannot read the input file", path.string());
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  runCopy(bytes.data(), bytes.size());
}

// Each named file, and each file in a named folder.
int replay(int argc, char** argv) {
  std::size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path path(argv[i]);
    if (!std::filesystem::is_directory(path)) {
      replayFile(path);
      ++count;
      continue;
    }
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
      if (!entry.is_regular_file()) continue;
      replayFile(entry.path());
      ++count;
    }
  }
  std::printf("%zu inputs replayed, every invariant held\n", count);
  return count == 0 ? 1 : 0;
}

}  // namespace
}  // namespace tw::fuzz

#ifdef __AFL_COMPILER
__AFL_FUZZ_INIT();

int main(int argc, char** argv) {
  if (argc > 1) return tw::fuzz::replay(argc, argv);
  __AFL_INIT();
  const unsigned char* buffer = __AFL_FUZZ_TESTCASE_BUF;
  while (__AFL_LOOP(100000)) {
    auto size = static_cast<std::size_t>(__AFL_FUZZ_TESTCASE_LEN);
    tw::fuzz::runCopy(reinterpret_cast<const char*>(buffer), size);
  }
  return 0;
}
#else
int main(int argc, char** argv) { return tw::fuzz::replay(argc, argv); }
#endif
