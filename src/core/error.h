// Errors are values: every operation returns its result or an error, nothing is thrown.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace tw::core {

// One error message plus the facts callers test for. Wrapping an error in a
// longer message keeps those facts, so a refusal or an interrupt stays
// recognisable however many layers have added their words to it.
class error {
 public:
  error() = default;
  explicit error(std::string message) : message(std::move(message)) {}

  // A refusal by the service (responseError): its text is the message alone.
  static error refusal(int status, std::string message) {
    error e(std::move(message));
    e.refusalStatus = status;
    return e;
  }

  // The cancellation of an invocation's context, such as the interrupt's.
  static error cancellation(std::string cause) {
    error e(std::move(cause));
    e.cancelled = true;
    return e;
  }

  // The cancellation by a caught signal, which the error carries to the exit
  // status: the program ends as that signal would have ended it.
  static error signalled(int number, std::string cause) {
    error e = cancellation(std::move(cause));
    e.signal = number;
    return e;
  }

  // A failed operating-system call, with the errno that callers may test.
  static error system(std::string message, int errnoValue) {
    error e(std::move(message));
    e.systemErrno = errnoValue;
    return e;
  }

  // The same error behind a prefix: "select a regular file (no symlinks): " + cause.
  error wrap(std::string_view prefix) const {
    error e = *this;
    e.message = std::string(prefix) + message;
    return e;
  }

  std::string message;
  std::optional<int> refusalStatus;  // set when this is or wraps a responseError
  bool cancelled = false;            // true when this is or wraps a cancellation (the interrupt's, a signal's)
  int signal = 0;                    // the caught signal whose cancellation this is or wraps, 0 otherwise
  bool deadlineExceeded = false;     // true when a context deadline ended the operation
  int systemErrno = 0;               // errno of a failed system call, 0 otherwise
};

template <class T>
using result = std::expected<T, error>;

using status = std::expected<void, error>;

inline std::unexpected<error> fail(std::string message) { return std::unexpected(error(std::move(message))); }
inline std::unexpected<error> fail(error e) { return std::unexpected(std::move(e)); }

// What a command ends with: the process exit status and the error to report, if any.
struct outcome {
  int code = 0;
  std::optional<error> err;
  bool quiet = false;  // err sets the status but is not reported: an end that was asked for

  static outcome ok(int code = 0) { return {code, std::nullopt}; }
  static outcome failed(error e, int code = 1) { return {code, std::move(e)}; }
  // Ended by the cause of a cancellation that the user asked for, such as a
  // signal to a process whose client has gone: nothing to report.
  static outcome endedBy(error cause) { return {1, std::move(cause), true}; }
};

// The status the process ends with for a command's code. The system keeps only
// the low byte, so a code that is not 0 but whose low byte is (256, -512, ...)
// gives 255: a failure never reads as success.
constexpr int processStatus(int code) {
  int low = code & 0xff;
  return code != 0 && low == 0 ? 255 : low;
}

}  // namespace tw::core
