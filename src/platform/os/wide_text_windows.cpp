#include "platform/os/wide_text.h"

#include <windows.h>

namespace tw::platform {

// The text is a path, an argument, a variable or a block of a stream, far
// below the int that the calls take as its length.
std::wstring wideText(std::string_view text) {
  if (text.empty()) return {};
  int length = static_cast<int>(text.size());
  int needed = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(needed), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, wide.data(), needed);
  return wide;
}

std::string narrowText(std::wstring_view text) {
  if (text.empty()) return {};
  int length = static_cast<int>(text.size());
  int needed = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(needed), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, narrow.data(), needed, nullptr, nullptr);
  return narrow;
}

}  // namespace tw::platform
