// A Windows handle that closes itself, for the Windows files of this room.
#pragma once

#include <utility>

#include <windows.h>

namespace tw::platform::detail {

class ownedHandle {
 public:
  ownedHandle() = default;
  // Either failure value of the calls that give handles means none.
  explicit ownedHandle(HANDLE handle) : handle_(handle == nullptr ? INVALID_HANDLE_VALUE : handle) {}
  ownedHandle(ownedHandle&& other) noexcept : handle_(other.release()) {}
  ownedHandle& operator=(ownedHandle&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = other.release();
    }
    return *this;
  }
  ownedHandle(const ownedHandle&) = delete;
  ownedHandle& operator=(const ownedHandle&) = delete;
  ~ownedHandle() { close(); }

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

 private:
  void close() {
    if (valid()) ::CloseHandle(release());
  }

  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace tw::platform::detail
