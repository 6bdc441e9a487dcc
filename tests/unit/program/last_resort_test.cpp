/*
 * Checks that withLastResort turns an exception escaping its callable into status 1 and one
 * printed line, and otherwise returns the callable's status and prints nothing. A thrown value
 * that carries no message, such as an int, gets a fixed text.
 */
#include "last_resort.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "support/console.h"

namespace tw {
namespace {

struct unwound {
  bool& flag;
  ~unwound() { flag = true; }
};

TEST(withLastResort, reportsAnEscapedExceptionAfterUnwinding) {
  struct row {
    std::function<void()> raise;
    std::string report;
  };
  const row rows[] = {
      {[] { throw std::runtime_error("signal_set: too many open files"); },
       "tarnwick: signal_set: too many open files\n"},
      {[] { throw 42; }, "tarnwick: unexpected failure\n"},
  };
  for (const auto& r : rows) {
    testing::stringSink errors;
    bool cleanedUp = false;
    int status = withLastResort(
        [&] {
          // Lives inside the callable, so the flag is set only if the stack is unwound on the way
          // out.
          unwound guard{cleanedUp};
          r.raise();
          return 0;
        },
        errors);
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(cleanedUp);
    EXPECT_EQ(errors.text, r.report);
  }
}

TEST(withLastResort, passesTheStatusOnWhenNothingEscapes) {
  testing::stringSink errors;
  EXPECT_EQ(withLastResort([] { return 7; }, errors), 7);
  EXPECT_EQ(errors.text, "");
}

}  // namespace
}  // namespace tw
