// The system calls under the descriptor code that both systems share: on
// POSIX systems the kernel's, on Windows the C runtime's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tw::platform::detail {

// One read or write of at most `size` bytes: the count, or -1 with errno set.
std::int64_t readSome(int fd, char* into, std::size_t size);
std::int64_t writeSome(int fd, const char* from, std::size_t size);
// 0, or -1 with errno set.
int closeDescriptor(int fd);

}  // namespace tw::platform::detail
