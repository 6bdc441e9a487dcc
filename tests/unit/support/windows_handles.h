// For Windows tests: pipes whose ends are C runtime descriptors, as the
// program's standard streams are, and whether the tests run under wine.
#pragma once

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

namespace tw::testing {

// Wine gives itself away by a function of its own in ntdll.
inline bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Why a test that needs a console of its own cannot have one here, if it
// cannot: under wine the console is the terminal of the test run, which such
// a test would take over (or stop on, in the background).
inline std::string noConsoleForTests() {
  if (underWine()) return "under wine the console is the terminal of the test run; these run on Windows";
  if (::GetConsoleWindow() == nullptr && !::AllocConsole()) return "no console to test with";
  return {};
}

// A descriptor of the C runtime for `handle`, which it then owns.
inline int descriptorOf(HANDLE handle, int flags) {
  return ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
}

// A pipe with a descriptor at each end, closed with it: anonymous, as a shell
// makes one; or named and overlapped at both ends, as some programs make
// theirs.
class pipeEnds {
 public:
  explicit pipeEnds(bool overlapped = false) {
    HANDLE read = INVALID_HANDLE_VALUE, write = INVALID_HANDLE_VALUE;
    if (overlapped) {
      static std::atomic<int> serial{0};
      std::wstring name = L"\\\\.\\pipe\\tw-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                          std::to_wstring(serial++);
      read = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr);
      write = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    } else {
      EXPECT_TRUE(::CreatePipe(&read, &write, nullptr, 0));
    }
    EXPECT_NE(read, INVALID_HANDLE_VALUE);
    EXPECT_NE(write, INVALID_HANDLE_VALUE);
    fd[0] = descriptorOf(read, _O_RDONLY);
    fd[1] = descriptorOf(write, _O_WRONLY);
  }
  ~pipeEnds() {
    closeEnd(0);
    closeEnd(1);
  }
  pipeEnds(const pipeEnds&) = delete;
  pipeEnds& operator=(const pipeEnds&) = delete;

  HANDLE handle(int end) const { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd[end])); }
  void closeEnd(int end) {
    if (fd[end] >= 0) ::_close(fd[end]);
    fd[end] = -1;
  }
  // Writes through the handle, which works for both kinds of pipe.
  bool put(std::string_view bytes) {
    OVERLAPPED call{};
    call.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    BOOL done = ::WriteFile(handle(1), bytes.data(), static_cast<DWORD>(bytes.size()), &n, &call);
    if (!done && ::GetLastError() == ERROR_IO_PENDING) done = ::GetOverlappedResult(handle(1), &call, &n, TRUE);
    ::CloseHandle(call.hEvent);
    return done && n == bytes.size();
  }
  // Reads what comes, to the end.
  std::string drain() {
    std::string all;
    char block[4096];
    for (;;) {
      OVERLAPPED call{};
      call.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
      DWORD n = 0;
      BOOL done = ::ReadFile(handle(0), block, sizeof block, &n, &call);
      if (!done && ::GetLastError() == ERROR_IO_PENDING) done = ::GetOverlappedResult(handle(0), &call, &n, TRUE);
      ::CloseHandle(call.hEvent);
      if (!done || n == 0) return all;
      all.append(block, n);
    }
  }

  int fd[2] = {-1, -1};
};

}  // namespace tw::testing
