/*
 * Turns a Windows error code into an errno value, a full error or a bare reason. All three look
 * the code up in one constant table, and the row found, or its absence, decides both the number
 * and the wording. Codes whose row does not ask for the system's words are phrased from their
 * errno; the rest get the text Windows has for them. Nothing is kept between calls.
 */
#include "platform/os/windows_error.h"

#include <cerrno>
#include <string>

#include <windows.h>

#include "core/system_error.h"
#include "core/text.h"
#include "platform/os/wide_text.h"

namespace tw::platform {

namespace {

struct counterpart {
  DWORD code;
  int errnoValue;
  bool ownWords;  // the system's text says more than the errno's
};

// Several codes may share an errno, but each code needs just one row, as the search stops at the
// first match.
constexpr counterpart counterparts[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT, false},      {ERROR_PATH_NOT_FOUND, ENOENT, false},
    {ERROR_INVALID_DRIVE, ENOENT, false},       {ERROR_BAD_NETPATH, ENOENT, false},
    {ERROR_BAD_NET_NAME, ENOENT, false},        {ERROR_INVALID_NAME, ENOENT, false},
    {ERROR_BAD_PATHNAME, ENOENT, false},        {ERROR_ACCESS_DENIED, EACCES, false},
    {ERROR_ALREADY_EXISTS, EEXIST, false},      {ERROR_FILE_EXISTS, EEXIST, false},
    {ERROR_DIR_NOT_EMPTY, ENOTEMPTY, false},    {ERROR_DIRECTORY, ENOTDIR, false},
    {ERROR_DISK_FULL, ENOSPC, false},           {ERROR_HANDLE_DISK_FULL, ENOSPC, false},
    {ERROR_WRITE_PROTECT, EROFS, false},        {ERROR_NOT_SAME_DEVICE, EXDEV, false},
    {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG, false},
    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM, false},   {ERROR_OUTOFMEMORY, ENOMEM, false},
    {ERROR_INVALID_PARAMETER, EINVAL, false},   {ERROR_INVALID_HANDLE, EBADF, false},
    {ERROR_TOO_MANY_OPEN_FILES, EMFILE, false}, {ERROR_BROKEN_PIPE, EPIPE, false},
    {ERROR_NO_DATA, EPIPE, false},              {ERROR_PIPE_NOT_CONNECTED, EPIPE, false},
    {ERROR_SHARING_VIOLATION, EBUSY, true},
    {ERROR_LOCK_VIOLATION, EBUSY, true},
};

const counterpart* counterpartOf(DWORD code) {
  for (const auto& known : counterparts)
    if (known.code == code) return &known;
  return nullptr;
}

// The system's message for `code`, without its closing full stop and line end.
std::string systemText(DWORD code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the call takes the address of the pointer, hence the cast, and LocalFree
  // must release what it stores there. IGNORE_INSERTS leaves placeholders such as %1 unfilled,
  // since no arguments are passed.
  DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (length == 0 || text == nullptr) return "Windows error " + std::to_string(code);
  std::string message = narrowText(std::wstring_view(text, length));
  ::LocalFree(text);
  // Endings stack up, so "text.\r\n" loses the line feed, the carriage return and then the full
  // stop.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.' ||
                              message.back() == ' '))
    message.pop_back();
  return message;
}

}  // namespace

int errnoForWindowsError(unsigned long code) {
  const counterpart* known = counterpartOf(code);
  return known ? known->errnoValue : EIO;
}

core::error windowsError(std::string_view operation, std::string_view path, unsigned long code) {
  const counterpart* known = counterpartOf(code);
  if (known && !known->ownWords) return core::systemError(operation, path, known->errnoValue);
  // ERROR_SHARING_VIOLATION arrives here with EBUSY and the system's text, a code without a row
  // with EIO.
  return core::systemError(operation, path, core::lowerFirst(systemText(code)), known ? known->errnoValue : EIO);
}

core::error windowsError(std::string_view operation, std::string_view path) {
  // The thread's last error is read only here, so call this before any other Windows call can
  // replace it.
  return windowsError(operation, path, ::GetLastError());
}

std::string windowsReason(unsigned long code) {
  const counterpart* known = counterpartOf(code);
  if (known && !known->ownWords) return core::systemReason(known->errnoValue);
  return core::lowerFirst(systemText(code));
}

}  // namespace tw::platform
