#include "core/error.h"

#include <vector>

#include <gtest/gtest.h>

namespace tw::core {
namespace {

// Only the low byte reaches the parent; a failure must not read as success.
TEST(processStatus, neverTurnsAFailureIntoZero) {
  struct row {
    int code, status;
  };
  for (auto [code, status] : std::vector<row>{{0, 0}, {1, 1}, {2, 2}, {255, 255}, {256, 255}, {512, 255},
                                              {257, 1}, {-1, 255}, {-256, 255}, {-255, 1}, {130, 130}}) {
    EXPECT_EQ(processStatus(code), status) << code;
  }
}

}  // namespace
}  // namespace tw::core
