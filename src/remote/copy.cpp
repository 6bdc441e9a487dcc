// File copy by shell scripts over one SSH session. Both sides write into a
// temporary file beside the destination, and only a complete copy takes the
// destination's name: the remote side renames, the local side hard-links so
// that an existing local file is never replaced.
#include "remote/copy.h"

#include <cerrno>
#include <cstdint>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/crypto.h"
#include "platform/files.h"
#include "remote/shell.h"
#include "service/api.h"

namespace tw {

namespace {

constexpr std::string_view temporaryPrefix = ".tarnwick-copy-";
// Random names tried before a crowded folder is given up on.
constexpr int temporaryAttempts = 10000;

class discardSink : public byteSink {
 public:
  result<std::size_t> write(std::string_view block) override { return block.size(); }
};

// The folder that holds `path`: all but its last element, "." when it has none.
std::string folderOf(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return platform::cleanPath(path.substr(0, slash + 1));
}

// The download's local temporary file. On every way out it is closed first and
// then unlinked, so a name remains only where a finished download linked it.
class temporaryFile {
 public:
  temporaryFile() = default;
  temporaryFile(const temporaryFile&) = delete;
  temporaryFile& operator=(const temporaryFile&) = delete;
  ~temporaryFile() {
    (void)fd_.close(path_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // Creates a new owner-only file in `folder` under a random name not yet taken.
  status create(std::string_view folder) {
    std::string stem(folder);
    if (stem.back() != '/') stem += '/';
    stem += temporaryPrefix;
    for (int attempt = 0;; ++attempt) {
      auto number = platform::randomNumber();
      if (!number) return fail(number.error());
      std::string candidate = stem + std::to_string(*number);
      int fd = ::open(candidate.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
      if (fd >= 0) {
        fd_ = platform::fileDescriptor(fd);
        path_ = std::move(candidate);
        return {};
      }
      if (errno != EEXIST || attempt + 1 >= temporaryAttempts) return fail(platform::systemError("open", candidate));
    }
  }

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  status close() { return fd_.close(path_); }

 private:
  platform::fileDescriptor fd_;
  std::string path_;
};

// A second name for the finished file; fails rather than replace an existing one.
status linkInPlace(const std::string& from, const std::string& to) {
  int rc;
  do {
    rc = ::link(from.c_str(), to.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int code = errno;
    return fail(error::system("link " + from + " " + to + ": " + platform::reason(code), code));
  }
  return {};
}

}  // namespace

result<std::size_t> limitedWriter::write(std::string_view block) {
  if (left_ < 0 || block.size() > static_cast<std::uint64_t>(left_)) return fail("download exceeds 128 MiB");
  auto written = w_.write(block);
  if (written) left_ -= static_cast<std::int64_t>(*written);
  return written;
}

std::string uploadScript(std::string_view remotePath, std::uint64_t size) {
  std::string script = "set -eu; umask 077; dest=";
  script += shellQuote(remotePath);
  script += "; test ! -d \"$dest\"; tmp=$(mktemp -- \"$dest.tmp.XXXXXXXX\"); ";
  script += "trap 'rm -f -- \"$tmp\"' EXIT; cat > \"$tmp\"; ";
  script += "test \"$(wc -c < \"$tmp\")\" = " + std::to_string(size) + "; ";
  script += "mv -fT -- \"$tmp\" \"$dest\"";
  return script;
}

std::string downloadScript(std::string_view remotePath) {
  return "src=" + shellQuote(remotePath) +
         "; test -f \"$src\" && test \"$(stat -Lc %s -- \"$src\")\" -le 134217728 && cat -- \"$src\"";
}

outcome uploadFile(const copyRequest& request, const scriptRunner& run) {
  const std::string& path = request.localPath;
  // No-follow: the name may have become a link since it was checked; non-blocking:
  // it may have become a FIFO, which the status check below then refuses.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return outcome::failed(platform::systemError("open", path));
  platform::fileDescriptor file(fd);

  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > copyLimit)
    return outcome::failed(error("file changed before upload"));
  // Read once: the script checks for exactly this many bytes, and the input
  // stops there even if the file grows meanwhile.
  auto size = static_cast<std::uint64_t>(st.st_size);

  discardSink discard;
  return run(uploadScript(request.remotePath, size), byteSource{file.get(), size}, discard);
}

outcome downloadFile(const copyRequest& request, const scriptRunner& run) {
  temporaryFile temporary;
  if (auto made = temporary.create(folderOf(request.localPath)); !made) return outcome::failed(made.error());

  descriptorSink file(temporary.fd(), temporary.path());
  limitedWriter budget(file, copyLimit);
  outcome fetched = run(downloadScript(request.remotePath), byteSource{}, budget);
  if (fetched.err) return outcome::failed(*fetched.err);
  if (fetched.code != 0) return outcome::failed(error("check the remote file and the 128 MiB limit"), fetched.code);

  if (auto closed = temporary.close(); !closed) return outcome::failed(closed.error());
  if (auto linked = linkInPlace(temporary.path(), request.localPath); !linked) return outcome::failed(linked.error());
  return outcome::ok();
}

outcome copyFile(const client& c, const context& ctx, const std::string& token, const jsonObject& account,
                 const jsonObject& lease, const std::vector<std::string>& words) {
  auto request = copyPaths(words);
  if (!request) return outcome::failed(request.error());
  std::string leaseId = str(lease, "id");
  std::string hostKey = str(account, "ssh_host_key");
  scriptRunner run = [&](const std::string& script, byteSource input, byteSink& output) {
    return ssh(c, ctx, token, leaseId, hostKey, script, input, output);
  };
  return request->upload ? uploadFile(*request, run) : downloadFile(*request, run);
}

}  // namespace tw
