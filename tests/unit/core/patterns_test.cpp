#include "core/patterns.h"

#include <string>

#include <gtest/gtest.h>

namespace tw::core {
namespace {

struct row {
  std::string text;
  bool machineId;
  bool scriptName;
};

// Both patterns hold for the whole text: a match inside it, or one that a
// line break ends, is none.
TEST(patterns, MatchWholeTextsOnly) {
  const row rows[] = {
      {"tw_0123456789abcdef", true, true},
      {"tw_0123456789ABCDEF", false, true},
      {"tw_0123456789abcde", false, true},
      {"tw_0123456789abcdef0", false, true},
      {"tw_0123456789abcdef\n", false, false},
      {"xtw_0123456789abcdef", false, true},
      {"test.py", false, true},
      {"_run-2.sh", false, true},
      {".hidden.py", false, false},
      {"-x.py", false, false},
      {"a b.py", false, false},
      {"dir/x.py", false, false},
      {std::string(96, 'a'), false, true},
      {std::string(97, 'a'), false, false},
      {"", false, false},
      {std::string("tw_0123456789abcdef\0", 20), false, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(isMachineId(r.text), r.machineId) << r.text;
    EXPECT_EQ(isScriptName(r.text), r.scriptName) << r.text;
  }
}

}  // namespace
}  // namespace tw::core
