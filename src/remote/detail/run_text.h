// The text that a followed run prints, built from the run's answers.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"

namespace tw::remote::detail {

// "Exit 0  ·  1.23 s  ·  56.8 MiB peak RAM  ·  4.32 W peak board power"
std::string summary(const core::jsonObject& run);
// The piece of `output` to print after `seen` was printed.
std::string_view newOutputPiece(std::string_view seen, std::string_view output);

}  // namespace tw::remote::detail
