// A test body run in a child process, for what lasts for the whole process,
// such as what a signal leaves behind.
#pragma once

#include <functional>

#include <sys/wait.h>
#include <unistd.h>

namespace tw::testing {

// Runs `body` in a child process and returns the child's wait status. The
// child has five seconds before SIGALRM ends it.
inline int inChild(const std::function<int()>& body) {
  pid_t child = ::fork();
  if (child == 0) {
    ::alarm(5);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

inline bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

}  // namespace tw::testing
