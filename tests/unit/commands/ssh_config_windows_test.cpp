#include "commands/ssh_config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <windows.h>

#include <gtest/gtest.h>

#include "core/path.h"
#include "platform/os/process.h"
#include "platform/os/wide_text.h"
#include "support/scratch_folder.h"

namespace tw::commands {
namespace {

namespace fs = std::filesystem;

constexpr const char* reportVariable = "TW_PROXY_REPORT";

// The program that the ProxyCommand starts: this test program, running only
// this helper, which writes its TARNWICK_HOME and its words into the report.
TEST(windowsProxyCommand, DISABLED_helperReportsItsFolderAndWords) {
  auto report = platform::environment(reportVariable);
  ASSERT_TRUE(report);
  std::string seen = platform::environment("TARNWICK_HOME").value_or("(unset)") + "\n";
  for (const auto& word : platform::commandLineWords(0, nullptr)) seen += "[" + word + "]";
  std::ofstream(*report, std::ios::binary) << seen;
}

void setVariable(const std::string& name, const std::string& value) {
  ::_wputenv((platform::wideText(name) + L"=" + platform::wideText(value)).c_str());
}

// The ProxyCommand's line as Windows' OpenSSH starts it: its tokens expanded
// ("%%" is "%"), then handed to CreateProcess as it is.
DWORD runAsOpenSshDoes(std::string command) {
  for (std::size_t at = 0; (at = command.find("%%", at)) != std::string::npos; ++at) command.erase(at, 1);
  std::wstring line = platform::wideText(command);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started))
    return ::GetLastError() + 1000;
  ::WaitForSingleObject(started.hProcess, 30000);
  DWORD status = 1;
  ::GetExitCodeProcess(started.hProcess, &status);
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  return status;
}

std::string proxyCommandOf(const std::string& block) {
  const std::string key = "  ProxyCommand ";
  auto start = block.find(key) + key.size();
  return block.substr(start, block.find('\n', start) - start);
}

// The program and the login folder in folders whose names the command shell
// and the C runtime could misread: blanks, a quote, "&", "^", "!", brackets,
// letters beyond ASCII.
TEST(windowsProxyCommand, startsTheProgramWithTheLoginFolderThroughTheCommandShell) {
  testing::scratchFolder dir;
  auto self = platform::executablePath();
  ASSERT_TRUE(self);
  fs::path tools = fs::path(platform::wideText(dir.path())) / fs::path(platform::wideText("Zo\xc3\xab's tools & more (x^y!)"));
  fs::create_directories(tools);
  fs::copy_file(fs::path(platform::wideText(*self)), tools / "tarnwick.exe");
  auto program = platform::narrowText((tools / "tarnwick.exe").wstring());
  auto home = dir.path() + "/O'Brien's login & \xe6\x97\xa5\xe6\x9c\xac";
  auto shell = platform::commandShell();
  ASSERT_TRUE(shell);
  auto block = sshConfigBlock({"tw_0123456789abcdef", program, home, home + "/known_hosts", *shell},
                              platform::operatingSystem::windows);
  ASSERT_TRUE(block) << block.error().message;

  auto report = dir / "report";
  setVariable(reportVariable, report);
  setVariable("GTEST_FILTER", "windowsProxyCommand.DISABLED_helperReportsItsFolderAndWords");
  setVariable("GTEST_ALSO_RUN_DISABLED_TESTS", "1");
  setVariable("TARNWICK_HOME", "C:/another/folder");
  DWORD status = runAsOpenSshDoes(proxyCommandOf(*block));
  for (const char* name : {reportVariable, "GTEST_FILTER", "GTEST_ALSO_RUN_DISABLED_TESTS", "TARNWICK_HOME"})
    setVariable(name, "");
  EXPECT_EQ(status, 0u) << proxyCommandOf(*block);
  EXPECT_EQ(testing::contentsOf(report), core::withForwardSlashes(home) + "\n[tunnel][tw_0123456789abcdef]")
      << proxyCommandOf(*block);
}

}  // namespace
}  // namespace tw::commands
