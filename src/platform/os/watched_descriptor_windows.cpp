#include "platform/os/watched_descriptor.h"

#include <process.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "platform/os/console_keys.h"
#include "platform/os/detail/console_windows.h"
#include "platform/os/detail/windows_handle.h"
#include "platform/os/event_loop.h"
#include "platform/os/windows_error.h"

namespace tw::platform {

using core::error, core::fail, core::result;

namespace asio = boost::asio;

namespace {

constexpr DWORD readBlock = 64 * 1024;
constexpr DWORD consoleRecords = 128;
constexpr DWORD consoleUnits = 4096;
// How long the end of a reader waits for its thread, a wake-up at a time.
constexpr int wakeUps = 50;
constexpr DWORD wakeUpPause = 10;

// One call on a pipe: a pipe that another program made may be overlapped
// (as OpenSSH makes its ProxyCommand's), so it is read and written through
// an OVERLAPPED, which a pipe of the plain kind takes as well, and the end of
// the reader can break the wait. A file is read at its own position, so it
// gets none.
class overlappedCall {
 public:
  explicit overlappedCall(bool wanted) : event_(wanted ? ::CreateEventW(nullptr, TRUE, FALSE, nullptr) : nullptr) {
    overlapped_.hEvent = event_.valid() ? event_.get() : nullptr;
  }
  overlappedCall(const overlappedCall&) = delete;
  overlappedCall& operator=(const overlappedCall&) = delete;

  OVERLAPPED* get() { return event_.valid() ? &overlapped_ : nullptr; }

  // The call's outcome: its count, or its error code. A call under way is
  // waited for, and cancelled once `stop` (when given) is set.
  std::pair<DWORD, DWORD> finish(HANDLE handle, BOOL started, DWORD count, HANDLE stop = nullptr) {
    if (started) return {count, ERROR_SUCCESS};
    DWORD code = ::GetLastError();
    if (code != ERROR_IO_PENDING || !event_.valid()) return {0, code};
    if (stop) {
      HANDLE waits[2] = {event_.get(), stop};
      if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) ::CancelIoEx(handle, &overlapped_);
    }
    if (::GetOverlappedResult(handle, &overlapped_, &count, TRUE)) return {count, ERROR_SUCCESS};
    return {0, ::GetLastError()};
  }

 private:
  detail::ownedHandle event_;
  OVERLAPPED overlapped_{};
};

// What one read gave; its bytes are where the read was asked to put them.
struct readResult {
  enum class kind { bytes, nothing, end, failed, stopped } what;
  std::size_t count = 0;
  DWORD code = ERROR_SUCCESS;
};

bool isPipe(HANDLE handle) { return ::GetFileType(handle) == FILE_TYPE_PIPE; }

// A console or a pipe may keep a reader waiting: a thread reads it. A file or
// a device such as NUL never does, and is read as it is.
bool readByThread(HANDLE handle) { return detail::isConsole(handle) || isPipe(handle); }

readResult readFile(HANDLE handle, std::span<char> into, HANDLE stop) {
  overlappedCall call(isPipe(handle));
  DWORD count = 0;
  auto most = static_cast<DWORD>(std::min<std::size_t>(into.size(), readBlock));
  BOOL started = ::ReadFile(handle, into.data(), most, &count, call.get());
  auto [n, code] = call.finish(handle, started, count, stop);
  if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return {readResult::kind::end};
  if (code != ERROR_SUCCESS) return {readResult::kind::failed, 0, code};
  return {readResult::kind::bytes, n};
}

// What the reader thread and the loop share. The thread reads a block only
// when the loop has asked for one and has taken the last.
struct inputShared {
  inputShared(HANDLE h, bool console, std::string_view name)
      : handle(h), console(console), name(name), stopEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        stop(stopEvent.valid() ? stopEvent.get() : nullptr) {}

  const HANDLE handle;
  const bool console;
  const std::string name;  // the thread may outlive the reader's name
  const detail::ownedHandle stopEvent;
  const HANDLE stop;       // set when the reader ends; null when there is none

  std::mutex lock;
  std::condition_variable asked;
  bool wanted = false;
  bool stopping = false;
  bool ready = false;  // a block, the end or a failure waits for the loop
  std::string block;
  bool ended = false;
  std::optional<error> failure;
  std::function<void()> arrived;  // posts the news to the loop; set before the thread starts

  // The thread's own: the next block, read while the loop holds the last
  // (the two buffers change places), and the state of the console's input.
  std::string next;
  keyTranslator keys;
  cookedInput lines;
  bool linesEnded = false;
};

// Waits until the console has input, or the reader ends (false).
bool consoleInputWaits(const inputShared& in) {
  HANDLE waits[2] = {in.stop, in.handle};
  return ::WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1;
}

// A console in raw mode: its key records as a terminal's bytes; a window
// change among them goes to the window's followers.
readResult readKeys(inputShared& in) {
  if (!consoleInputWaits(in)) return {readResult::kind::stopped};
  INPUT_RECORD records[consoleRecords];
  DWORD count = 0;
  if (!::ReadConsoleInputW(in.handle, records, consoleRecords, &count))
    return {readResult::kind::failed, 0, ::GetLastError()};
  in.next.clear();
  bool resized = false;
  bool application = detail::applicationCursorKeys();
  for (DWORD i = 0; i < count; ++i) {
    if (records[i].EventType == WINDOW_BUFFER_SIZE_EVENT) resized = true;
    if (records[i].EventType != KEY_EVENT) continue;
    const KEY_EVENT_RECORD& k = records[i].Event.KeyEvent;
    keyRecord key{k.wVirtualKeyCode, static_cast<char16_t>(k.uChar.UnicodeChar), k.bKeyDown != 0, k.dwControlKeyState,
                  k.wRepeatCount};
    in.keys.translate(key, application, in.next);
  }
  if (resized) detail::noteWindowChange();
  return {in.next.empty() ? readResult::kind::nothing : readResult::kind::bytes, in.next.size()};
}

// A console with line input: the lines it edits, to a Ctrl-Z.
readResult readLines(inputShared& in) {
  if (in.linesEnded) return {readResult::kind::end};
  if (!consoleInputWaits(in)) return {readResult::kind::stopped};
  wchar_t units[consoleUnits];
  DWORD count = 0;
  if (!::ReadConsoleW(in.handle, units, consoleUnits, &count, nullptr)) {
    DWORD code = ::GetLastError();
    // Ctrl-C breaks the read; its handler says what it means.
    if (code == ERROR_OPERATION_ABORTED) return {readResult::kind::nothing};
    return {readResult::kind::failed, 0, code};
  }
  in.next.clear();
  in.linesEnded = in.lines.take(std::u16string_view(reinterpret_cast<const char16_t*>(units), count), in.next);
  if (!in.next.empty()) return {readResult::kind::bytes, in.next.size()};
  return {in.linesEnded ? readResult::kind::end : readResult::kind::nothing};
}

// A pipe may hand over no bytes without ending (a write of none).
readResult readPipe(inputShared& in) {
  readResult got{readResult::kind::nothing};
  in.next.resize_and_overwrite(readBlock, [&](char* into, std::size_t room) {
    got = readFile(in.handle, std::span<char>(into, room), in.stop);
    return got.count;
  });
  if (got.what == readResult::kind::bytes && got.count == 0) got.what = readResult::kind::nothing;
  return got;
}

readResult readOnce(inputShared& in) {
  if (!in.console) return readPipe(in);
  DWORD mode = 0;
  if (!::GetConsoleMode(in.handle, &mode)) return {readResult::kind::failed, 0, ::GetLastError()};
  return (mode & ENABLE_LINE_INPUT) ? readLines(in) : readKeys(in);
}

// The reader thread: a block each time the loop asks, until the end, a
// failure or the reader's own end.
unsigned __stdcall readInput(void* given) {
  std::unique_ptr<std::shared_ptr<inputShared>> owned(static_cast<std::shared_ptr<inputShared>*>(given));
  inputShared& in = **owned;
  for (;;) {
    {
      std::unique_lock held(in.lock);
      in.asked.wait(held, [&] { return in.stopping || (in.wanted && !in.ready); });
      if (in.stopping) return 0;
    }
    readResult got = readOnce(in);
    std::lock_guard held(in.lock);
    if (in.stopping || got.what == readResult::kind::stopped) return 0;
    // A call broken by anything but the reader's end is made again.
    if (got.what == readResult::kind::nothing || got.code == ERROR_OPERATION_ABORTED) continue;
    if (got.what == readResult::kind::bytes) std::swap(in.block, in.next);
    if (got.what == readResult::kind::end) in.ended = true;
    if (got.what == readResult::kind::failed) in.failure = windowsError("read", in.name, got.code);
    in.ready = true;
    in.wanted = false;
    in.arrived();
    if (in.ended || in.failure) return 0;
  }
}

result<std::size_t> writeHandle(HANDLE handle, std::string_view bytes, std::string_view name) {
  overlappedCall call(isPipe(handle));
  DWORD count = 0;
  auto most = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
  BOOL started = ::WriteFile(handle, bytes.data(), most, &count, call.get());
  auto [n, code] = call.finish(handle, started, count);
  if (code != ERROR_SUCCESS) return fail(windowsError("write", name, code));
  return n;
}

}  // namespace

struct watchedDescriptor::impl {
  impl(int fd, access way, std::string_view name);
  ~impl();
  void arrived();
  bool startThread();

  std::string_view name;
  HANDLE handle;
  std::shared_ptr<inputShared> shared;  // a console or pipe that is read
  HANDLE thread = nullptr;
  std::size_t taken = 0;  // of the shared block
  std::function<void(bool)> waiting;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepLoop;
  std::shared_ptr<int> alive = std::make_shared<int>(0);
};

watchedDescriptor::impl::impl(int fd, access way, std::string_view name)
    : name(name), handle(detail::handleOf(fd)) {
  if (way != access::read || handle == INVALID_HANDLE_VALUE || !readByThread(handle)) return;
  shared = std::make_shared<inputShared>(handle, detail::isConsole(handle), name);
  // The thread's news reaches the loop, where it finds the reader only while
  // the reader lives.
  shared->arrived = [this, alive = std::weak_ptr<int>(alive)] {
    asio::post(eventLoop(), [this, alive] {
      if (!alive.expired()) arrived();
    });
  };
}

// False, with the failure for the loop, when there can be no thread.
bool watchedDescriptor::impl::startThread() {
  if (thread) return true;
  DWORD code = ERROR_NOT_ENOUGH_MEMORY;
  if (shared->stop) {
    auto* given = new std::shared_ptr<inputShared>(shared);
    auto started = ::_beginthreadex(nullptr, 0, readInput, given, 0, nullptr);
    if (started != 0) {
      thread = reinterpret_cast<HANDLE>(started);
      return true;
    }
    code = ::GetLastError();
    delete given;
  }
  std::lock_guard held(shared->lock);
  shared->failure = windowsError("read", name, code);
  shared->ready = true;
  shared->arrived();
  return false;
}

// The thread is woken from its wait or its read; one that a read holds past
// every wake-up is left to end with it, and touches nothing but what it
// shares.
watchedDescriptor::impl::~impl() {
  if (!shared) return;
  {
    std::lock_guard held(shared->lock);
    shared->stopping = true;
  }
  shared->asked.notify_all();
  if (shared->stop) ::SetEvent(shared->stop);
  if (!thread) return;
  for (int i = 0; i < wakeUps && ::WaitForSingleObject(thread, i == 0 ? 0 : wakeUpPause) != WAIT_OBJECT_0; ++i)
    ::CancelSynchronousIo(thread);
  ::CloseHandle(thread);
}

void watchedDescriptor::impl::arrived() {
  keepLoop.reset();
  if (auto ready = std::exchange(waiting, nullptr)) ready(true);
}

watchedDescriptor::watchedDescriptor(int fd, access way, std::string_view name)
    : impl_(std::make_unique<impl>(fd, way, name)) {}

watchedDescriptor::~watchedDescriptor() = default;

bool watchedDescriptor::waitable() const { return impl_->shared != nullptr; }
int watchedDescriptor::pollable() const { return -1; }

result<std::optional<std::size_t>> watchedDescriptor::readSome(std::span<char> into) {
  impl& d = *impl_;
  if (d.handle == INVALID_HANDLE_VALUE) return fail(windowsError("read", d.name, ERROR_INVALID_HANDLE));
  if (!d.shared) {
    readResult got = readFile(d.handle, into, nullptr);
    if (got.what == readResult::kind::failed) return fail(windowsError("read", d.name, got.code));
    return got.count;
  }
  std::lock_guard held(d.shared->lock);
  inputShared& in = *d.shared;
  if (!in.ready) return std::nullopt;
  if (in.failure) return fail(*in.failure);
  if (in.ended) return 0;
  std::size_t n = std::min(into.size(), in.block.size() - d.taken);
  std::memcpy(into.data(), in.block.data() + d.taken, n);
  d.taken += n;
  if (d.taken == in.block.size()) {
    d.taken = 0;
    in.ready = false;
  }
  return n;
}

result<std::optional<std::size_t>> watchedDescriptor::writeSome(std::string_view bytes) {
  impl& d = *impl_;
  if (d.handle == INVALID_HANDLE_VALUE) return fail(windowsError("write", d.name, ERROR_INVALID_HANDLE));
  auto n = writeHandle(d.handle, bytes, d.name);
  if (!n) return fail(n.error());
  return *n;
}

void watchedDescriptor::await(std::function<void(bool)> ready) {
  impl& d = *impl_;
  bool now = !d.shared;
  if (d.shared) {
    std::lock_guard held(d.shared->lock);
    now = d.shared->ready;
    if (!now) {
      d.shared->wanted = true;
      d.waiting = std::move(ready);
      d.keepLoop.emplace(asio::make_work_guard(eventLoop()));
    }
  }
  if (!now) {
    if (d.startThread()) d.shared->asked.notify_one();
    return;
  }
  asio::post(eventLoop(), [ready = std::move(ready), alive = std::weak_ptr<int>(d.alive)] {
    if (!alive.expired()) ready(true);
  });
}

}  // namespace tw::platform
