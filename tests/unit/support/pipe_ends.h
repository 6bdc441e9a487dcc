// A pipe whose ends are descriptors, as the program's standard streams are,
// closed with it, for the tests that run on every system: put() writes all
// of its bytes (waiting for a reader while the pipe is full) and drain()
// reads to the end.
#pragma once

#ifdef _WIN32
#include "support/windows_handles.h"
#else
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tw::testing {

class pipeEnds {
 public:
  pipeEnds() { EXPECT_EQ(::pipe2(fd, O_CLOEXEC), 0); }
  ~pipeEnds() {
    closeEnd(0);
    closeEnd(1);
  }
  pipeEnds(const pipeEnds&) = delete;
  pipeEnds& operator=(const pipeEnds&) = delete;

  void closeEnd(int end) {
    if (fd[end] >= 0) ::close(fd[end]);
    fd[end] = -1;
  }
  bool put(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd[1], bytes.data(), bytes.size());
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  std::string drain() {
    std::string all;
    char block[4096];
    for (ssize_t n; (n = ::read(fd[0], block, sizeof block)) > 0;) all.append(block, static_cast<std::size_t>(n));
    return all;
  }

  int fd[2] = {-1, -1};
};

}  // namespace tw::testing
#endif
