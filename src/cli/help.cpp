/*
 * Keeps the help and version texts as compile-time constants and maps an option word to the text
 * it prints. The version line is joined from macros for the build target, so it costs no work at
 * run time. Each text is returned as a view, without a copy.
 */
#include "cli/help.h"

namespace tw::cli {
namespace {

// The help text as printed, with the one newline that follows it.
constexpr std::string_view helpOutput =
    "Rent the Jetson Orin Nano.\n"
    "\n"
    "  ./tarnwick ssh              Start or reconnect to your terminal\n"
    "  ./tarnwick exec -- shaders  Compare two Vulkan compute shaders\n"
    "  ./tarnwick stop             Stop the rental and keep your home folder\n"
    "\n"
    "Use new to print a machine ID, resume to restart it, and list to check its state.\n"
    "Copy a file with ./tarnwick scp hello.cu :hello.cu or reverse the two paths.\n"
    "A single Python or Bash file also works, e.g. ./tarnwick test.py.\n"
    "Only use public or synthetic data. No outbound network.\n";
// 512 bytes of text and the final newline; a change to the text has to change this count with it.
static_assert(helpOutput.size() == 513);

// The system and processor the compiler builds for, named as the version line names them.
#if defined(__linux__)
#define TW_TARGET_SYSTEM "linux"
#elif defined(_WIN32)
#define TW_TARGET_SYSTEM "windows"
#else
#define TW_TARGET_SYSTEM "unknown"
#endif

#if defined(__x86_64__)
#define TW_TARGET_ARCH "amd64"
#elif defined(__aarch64__)
#define TW_TARGET_ARCH "arm64"
#else
#define TW_TARGET_ARCH "unknown"
#endif

constexpr std::string_view version = "tarnwick 3 (" TW_TARGET_SYSTEM "/" TW_TARGET_ARCH ")\n";

}  // namespace

// Drops only the last byte, the newline, and shares its storage with the full text.
const std::string_view helpText = helpOutput.substr(0, helpOutput.size() - 1);
const std::string_view versionLine = version;

std::optional<std::string_view> fixedOptionText(std::string_view word) {
  if (word == "-h" || word == "--help") return helpOutput;
  if (word == "--version") return versionLine;
  if (word == "--licenses") return noticesText;
  return std::nullopt;
}

}  // namespace tw::cli
