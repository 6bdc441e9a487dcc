/*
 * Checks the Windows behaviour of the environment look-up, the executable's path, the repair of
 * missing standard streams and detached starts. The detached test launches this same executable:
 * the parent passes a report path through the environment and the words on the command line, and
 * the disabled helper test in the child writes what it received to that path. The parent polls for
 * the report and compares it as one string. The tests change state that the whole process shares,
 * so later steps depend on it being put back.
 */
#include "platform/os/process.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <gtest/gtest.h>

#include "core/path.h"
#include "platform/os/wide_text.h"
#include "support/scratch_folder.h"

namespace tw::platform {
namespace {

using namespace std::chrono_literals;

// Changes the system's copy of the environment only, not the one std::getenv reads. A null value
// deletes the variable, while L"" leaves it set and empty.
void setVariable(const wchar_t* name, const wchar_t* value) { ::SetEnvironmentVariableW(name, value); }

TEST(environment, readsTheSystemsVariablesAsUtf8AndTellsUnsetFromEmpty) {
  // The surrogate pair d83d de80 is one character, U+1F680, and must become the four bytes f0 9f
  // 9a 80, not two three-byte halves.
  setVariable(L"TW_PROCESS_TEST", L"caf\x00e9 \xd83d\xde80");
  EXPECT_EQ(environment("TW_PROCESS_TEST"), std::optional<std::string>("caf\xc3\xa9 \xf0\x9f\x9a\x80"));
  // Long enough that a read through a small fixed buffer would fail or be cut short.
  std::wstring longValue(5000, L'x');
  setVariable(L"TW_PROCESS_TEST", longValue.c_str());
  EXPECT_EQ(environment("TW_PROCESS_TEST"), std::optional<std::string>(std::string(5000, 'x')));
  setVariable(L"TW_PROCESS_TEST", L"");
  EXPECT_EQ(environment("TW_PROCESS_TEST"), std::optional<std::string>(""));
  setVariable(L"TW_PROCESS_TEST", nullptr);
  EXPECT_EQ(environment("TW_PROCESS_TEST"), std::nullopt);
}

TEST(environment, aTakenSecretIsGoneFromBothCopiesOfTheEnvironment) {
  ::_wputenv(L"TW_PROCESS_SECRET=s3cret");
  auto lookup = processEnvironmentTaking({"TW_PROCESS_SECRET", "TW_PROCESS_UNSET"});
  EXPECT_EQ(lookup("TW_PROCESS_SECRET"), std::optional<std::string>("s3cret"));
  EXPECT_EQ(lookup("TW_PROCESS_UNSET"), std::nullopt);
  // _wputenv filled both copies, so both are asked: environment() reads the system's and
  // std::getenv the C runtime's.
  EXPECT_EQ(environment("TW_PROCESS_SECRET"), std::nullopt);
  EXPECT_EQ(std::getenv("TW_PROCESS_SECRET"), nullptr);
}

TEST(executablePath, isTheProgramsAbsolutePathWithSlashes) {
  auto path = executablePath();
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_TRUE(core::isAbsoluteWindowsPath(*path)) << *path;
  EXPECT_EQ(path->find('\\'), std::string::npos) << *path;
  EXPECT_TRUE(path->ends_with(".exe")) << *path;
  EXPECT_TRUE(std::filesystem::is_regular_file(*path));
}

// A standard stream that the process was started without is the null
// device, for the C runtime's descriptor and the system's handle alike.
TEST(standardStreams, aMissingOneIsTheNullDevice) {
  HANDLE original = ::GetStdHandle(STD_ERROR_HANDLE);
  int saved = ::_dup(2);
  ASSERT_GE(saved, 0);
  ::_close(2);
  ::SetStdHandle(STD_ERROR_HANDLE, nullptr);
  // Results go into locals and are checked only after descriptor 2 is back, since a failing
  // ASSERT_TRUE leaves the test at once and would skip the restoring calls.
  auto opened = openClosedStandardStreams();
  HANDLE now = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD type = ::GetFileType(now);
  bool sameAsDescriptor = now == reinterpret_cast<HANDLE>(::_get_osfhandle(2));
  int written = ::_write(2, "x", 1);
  ::_dup2(saved, 2);
  ::_close(saved);
  ::SetStdHandle(STD_ERROR_HANDLE, original);
  ASSERT_TRUE(opened);
  EXPECT_EQ(type, static_cast<DWORD>(FILE_TYPE_CHAR));
  EXPECT_TRUE(sameAsDescriptor);
  EXPECT_EQ(written, 1);
}

// The program that startDetached starts: this test program again, running
// only the helper below, which writes what it was given into the report file.
const char* const reportVariable = "TW_DETACHED_REPORT";

// The DISABLED_ prefix keeps this out of ordinary runs, where the report variable is not set and
// the first assertion would fail.
TEST(startDetached, DISABLED_helperReportsItsWordsAndStreams) {
  auto report = environment(reportVariable);
  ASSERT_TRUE(report);
  std::string seen;
  for (const auto& word : commandLineWords(0, nullptr))
    if (!word.starts_with("--gtest")) seen += "[" + word + "]";
  seen += ::GetFileType(::GetStdHandle(STD_INPUT_HANDLE)) == FILE_TYPE_CHAR ? " null-input" : " other-input";
  seen += ::GetConsoleWindow() == nullptr ? " no-console" : " console";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // rename gives it the name the parent polls for. Writing to that name directly could let the
  // parent read half a report.
  std::ofstream(*report + ".part", std::ios::binary) << seen << "\ndone\n";
  std::filesystem::rename(*report + ".part", *report);
}

// Existence is enough here, because the helper renames a finished file into place. The 20 s leave
// time for a whole test program to start; a timeout gives "".
std::string readWhenWritten(const std::string& path) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms)) {
    if (std::filesystem::exists(path)) return testing::contentsOf(path);
  }
  return "";
}

TEST(startDetached, passesEachArgumentWholeWithTheNullDeviceAndNoConsole) {
  testing::scratchFolder dir;
  auto report = dir / "report";
  ::_wputenv((L"TW_DETACHED_REPORT=" + wideText(report)).c_str());
  // The first two words steer the child's test runner and are left out of the report. The others
  // are hard to quote on a Windows command line: an empty word, an inner quote, and a final
  // backslash, which must not escape a closing quote.
  std::vector<std::string> words{"--gtest_also_run_disabled_tests",
                                 "--gtest_filter=startDetached.DISABLED_helperReportsItsWordsAndStreams",
                                 "plain", "two words", "", "quo\"te", "back\\slash\\", "tail\\ ", "caf\xc3\xa9"};
  auto program = executablePath();
  ASSERT_TRUE(program);
  ASSERT_TRUE(startDetached(*program, words));
  EXPECT_EQ(readWhenWritten(report),
            "[plain][two words][][quo\"te][back\\slash\\][tail\\ ][caf\xc3\xa9] null-input no-console\ndone\n");
  ::_wputenv(L"TW_DETACHED_REPORT=");
}

TEST(startDetached, falseWhenItCannotStart) {
  // A bare name is refused, although a search of the system's folders would find cmd.exe.
  EXPECT_FALSE(startDetached("cmd.exe", {"/c", "exit"}));
  EXPECT_FALSE(startDetached("C:/nonexistent/opener.exe", {}));
  EXPECT_FALSE(startDetached("", {}));
}

}  // namespace
}  // namespace tw::platform
