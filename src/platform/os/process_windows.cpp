#include "platform/os/process.h"

#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include "core/path.h"
#include "core/windows_command_line.h"
#include "platform/os/detail/environment.h"
#include "platform/os/detail/windows_handle.h"
#include "platform/os/files.h"
#include "platform/os/wide_text.h"
#include "platform/os/windows_error.h"

namespace tw::platform {

using core::fail, core::result;
using detail::ownedHandle;

namespace {

constexpr const wchar_t* nullDevice = L"NUL";

struct standardStream {
  int fd;
  DWORD id;
  DWORD access;  // the null device reads nothing (0) or takes everything (1, 2)
  int flags;
};

constexpr standardStream standardStreams[] = {
    {0, STD_INPUT_HANDLE, GENERIC_READ, _O_RDONLY | _O_BINARY},
    {1, STD_OUTPUT_HANDLE, GENERIC_WRITE, _O_WRONLY | _O_BINARY},
    {2, STD_ERROR_HANDLE, GENERIC_WRITE, _O_WRONLY | _O_BINARY},
};

// A process started without a stream has no handle for it, or one that
// names nothing: a program started from a window, or detached, has none.
bool usable(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  ::SetLastError(NO_ERROR);
  return ::GetFileType(handle) != FILE_TYPE_UNKNOWN || ::GetLastError() == NO_ERROR;
}

// The null device, inheritable, for the standard streams of a started program.
ownedHandle inheritableNullDevice() {
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  return ownedHandle(::CreateFileW(nullDevice, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherited, OPEN_EXISTING, 0, nullptr));
}

// The list that limits what a started program inherits to the handles named
// in it, deleted on every way out.
class inheritedHandles {
 public:
  explicit inheritedHandles(HANDLE only) : only_(only) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_ = std::make_unique<char[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    list_ = list;
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &only_, sizeof only_, nullptr,
                                     nullptr)) {
      ::DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  ~inheritedHandles() {
    if (list_) ::DeleteProcThreadAttributeList(list_);
  }
  inheritedHandles(const inheritedHandles&) = delete;
  inheritedHandles& operator=(const inheritedHandles&) = delete;

  LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

 private:
  HANDLE only_;
  std::unique_ptr<char[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

struct localFree {
  void operator()(void* memory) const { ::LocalFree(memory); }
};

}  // namespace

core::status openClosedStandardStreams() {
  for (const auto& stream : standardStreams) {
    if (usable(::GetStdHandle(stream.id))) continue;
    HANDLE null = ::CreateFileW(nullDevice, stream.access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                0, nullptr);
    if (null == INVALID_HANDLE_VALUE) return fail(windowsError("open", "NUL"));
    fileDescriptor opened(::_open_osfhandle(reinterpret_cast<intptr_t>(null), stream.flags));
    if (!opened.valid()) {
      ::CloseHandle(null);
      return fail(core::systemError("open", "NUL"));
    }
    if (opened.get() != stream.fd && ::_dup2(opened.get(), stream.fd) != 0)
      return fail(core::systemError("dup2", "NUL"));
    if (opened.get() == stream.fd) (void)opened.release();
    // What the C runtime writes and what started programs inherit are one stream.
    ::SetStdHandle(stream.id, reinterpret_cast<HANDLE>(::_get_osfhandle(stream.fd)));
  }
  return {};
}

std::vector<std::string> commandLineWords(int argc, char** argv) {
  int count = 0;
  std::unique_ptr<wchar_t*, localFree> words(::CommandLineToArgvW(::GetCommandLineW(), &count));
  // Only a system out of memory fails the split; the C runtime's own words are then all there is.
  if (!words) return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
  std::vector<std::string> utf8;
  for (int i = 1; i < count; ++i) utf8.push_back(narrowText(words.get()[i]));
  return utf8;
}

std::optional<std::string> environment(const char* name) {
  std::wstring wideName = wideText(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(NO_ERROR);
    DWORD length = ::GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < value.size()) {
      value.resize(length);
      return narrowText(value);
    }
    // Too small: the length asked for counts the closing null.
    value.resize(length);
  }
}

// Both copies go: the system's, which started programs inherit, and the C
// runtime's, which libraries read with getenv.
void detail::removeFromEnvironment(const char* name) {
  std::wstring wideName = wideText(name);
  ::SetEnvironmentVariableW(wideName.c_str(), nullptr);
  ::_wputenv((wideName + L"=").c_str());
}

namespace {

// A program in the system's folder (C:/Windows/System32), with slashes.
result<std::string> systemProgram(std::string_view name) {
  wchar_t folder[MAX_PATH + 1];
  UINT length = ::GetSystemDirectoryW(folder, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) return fail(windowsError("find", "the system folder"));
  return core::entryIn(core::withForwardSlashes(narrowText(std::wstring_view(folder, length))), name);
}

}  // namespace

result<std::string> commandShell() { return systemProgram("cmd.exe"); }

// The shell's handler of URLs, which opens the user's default browser, run
// as the rest of its command line gives it: the address, which holds no blank.
bool openInBrowser(const std::string& address) {
  auto opener = systemProgram("rundll32.exe");
  return opener && startDetached(*opener, {"url.dll,FileProtocolHandler", address});
}

result<std::string> executablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return fail(windowsError("find", "the program's path"));
    if (length < path.size()) {
      path.resize(length);
      return resolvedPath(narrowText(path));
    }
    // A cut name fills the whole buffer: a larger one is tried.
    path.resize(path.size() * 2);
  }
}

// A program of its own: a new process group, so that Ctrl-C in this console
// does not reach it, no console at all, the null device as its standard
// streams, and no other handle of this process inherited.
bool startDetached(const std::string& path, const std::vector<std::string>& args) {
  if (!core::isAbsoluteWindowsPath(path)) return false;
  ownedHandle null = inheritableNullDevice();
  if (!null.valid()) return false;
  inheritedHandles inherited(null.get());
  if (!inherited.list()) return false;

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = startup.StartupInfo.hStdOutput = startup.StartupInfo.hStdError = null.get();
  startup.lpAttributeList = inherited.list();
  std::wstring program = wideText(path);
  std::wstring commandLine = wideText(core::windowsCommandLine(path, args));
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                        CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT |
                            EXTENDED_STARTUPINFO_PRESENT,
                        nullptr, nullptr, &startup.StartupInfo, &started))
    return false;
  // Nothing waits for the helper's result, and Windows keeps no process for
  // a parent that holds no handle of it.
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  return true;
}

}  // namespace tw::platform
