// The copy scripts against tests/golden/copy_scripts.txt, the file from which
// the end-to-end tests take the scripts they run on the reference machine: a
// script that changes without that file fails here, so those tests always run
// what the client sends.
#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "remote/copy.h"

namespace tw::remote {
namespace {

constexpr const char* goldenPath = TARNWICK_TESTS_DIR "/golden/copy_scripts.txt";

// The golden file's cases: each case line (its fields apart by tabs) with the
// script on the line after it; comments and blank lines between cases.
std::map<std::string, std::string> goldenScripts() {
  std::ifstream in(goldenPath);
  EXPECT_TRUE(in) << "cannot read " << goldenPath;
  std::map<std::string, std::string> scripts;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.starts_with('#')) continue;
    std::string script;
    EXPECT_TRUE(std::getline(in, script)) << "no script after " << line;
    EXPECT_TRUE(scripts.emplace(line, script).second) << "twice in the file: " << line;
  }
  return scripts;
}

// The case lines of one direction ("upload\t" or "download\t") in the file.
std::set<std::string> casesOf(const std::map<std::string, std::string>& scripts, std::string_view direction) {
  std::set<std::string> found;
  for (const auto& [caseLine, script] : scripts)
    if (caseLine.starts_with(direction)) found.insert(caseLine);
  return found;
}

// Each test also holds the file to its own cases, so that none is dropped
// from it or left in it unchecked.
TEST(copyScripts, UploadScriptIsTheGoldenOneWithTheQuotedPathAndSize) {
  auto scripts = goldenScripts();
  struct row {
    std::string path;
    std::uint64_t size;
  };
  // Quotes, expansions and a leading "~" stay inside one quoted word; the
  // last case is the one that the end-to-end tests cut short.
  const row rows[] = {
      {"out/notes.txt", 0},
      {"it's here.bin", copyLimit},
      {"~/$HOME `x`", 42},
      {"up.bin", 100000000},
  };
  std::set<std::string> checked;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    std::string caseLine = "upload\t" + r.path + "\t" + std::to_string(r.size);
    checked.insert(caseLine);
    EXPECT_EQ(uploadScript(r.path, r.size), scripts[caseLine]);
  }
  EXPECT_EQ(casesOf(scripts, "upload\t"), checked);
}

TEST(copyScripts, DownloadScriptIsTheGoldenOneWithTheQuotedPath) {
  auto scripts = goldenScripts();
  std::set<std::string> checked;
  for (std::string path : {"logs/run.log", "it's"}) {
    SCOPED_TRACE(path);
    checked.insert("download\t" + path);
    EXPECT_EQ(downloadScript(path), scripts["download\t" + path]);
  }
  EXPECT_EQ(casesOf(scripts, "download\t"), checked);
}

}  // namespace
}  // namespace tw::remote
