// Starts a Windows command line as it is, as Windows' OpenSSH client starts
// a ProxyCommand: the line goes to CreateProcessW unparsed, and the program
// that it names gets this program's standard streams. Exits with that
// program's status. The end-to-end tests build it for wine, which hands
// the line over as the one argument, escaped as the C runtime reads it back.
//
//   start_command_line.exe "COMMAND LINE"
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

HANDLE inheritable(DWORD which) {
  HANDLE handle = ::GetStdHandle(which);
  ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  return handle;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fwprintf(stderr, L"usage: start_command_line.exe \"COMMAND LINE\"\n");
    return 2;
  }
  std::wstring line = argv[1];
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inheritable(STD_INPUT_HANDLE);
  startup.hStdOutput = inheritable(STD_OUTPUT_HANDLE);
  startup.hStdError = inheritable(STD_ERROR_HANDLE);
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started)) {
    std::fwprintf(stderr, L"start_command_line: CreateProcessW failed: %lu\n", ::GetLastError());
    return 127;
  }
  ::CloseHandle(started.hThread);
  ::WaitForSingleObject(started.hProcess, INFINITE);
  DWORD status = 1;
  ::GetExitCodeProcess(started.hProcess, &status);
  ::CloseHandle(started.hProcess);
  return static_cast<int>(status);
}
