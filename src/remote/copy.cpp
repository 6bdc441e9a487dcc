// File copy by shell scripts over one SSH session. Both sides write into a
// temporary file beside the destination, and only a complete copy takes the
// destination's name: the remote side renames, the local side hard-links so
// that an existing local file is never replaced.
#include "remote/copy.h"

#include <cstdint>
#include <string>

#include "platform/files.h"
#include "remote/shell.h"

namespace tw {

namespace {

constexpr std::string_view temporaryPrefix = ".tarnwick-copy-";

class discardSink : public platform::byteSink {
 public:
  result<std::size_t> write(std::string_view block) override { return block.size(); }
};

}  // namespace

result<std::size_t> limitedWriter::write(std::string_view block) {
  if (block.size() > left_) return fail("download exceeds 128 MiB");
  auto written = w_.write(block);
  if (written) left_ -= *written;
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
  return "src=" + shellQuote(remotePath) + "; test -f \"$src\" && test \"$(stat -Lc %s -- \"$src\")\" -le " +
         std::to_string(copyLimit) + " && cat -- \"$src\"";
}

outcome uploadFile(const copyRequest& request, const scriptRunner& run) {
  // The name may have become a link or a FIFO since it was checked; what is
  // opened is checked again.
  auto file = platform::openRegularFile(request.localPath, copyLimit);
  if (!file) {
    if (file.error().why == platform::openFailure::reason::cannotOpen) return outcome::failed(file.error().err);
    return outcome::failed(error("file changed before upload"));
  }
  // Read once: the script checks for exactly this many bytes, and the input
  // stops there even if the file grows meanwhile.
  std::uint64_t size = file->facts.size;

  discardSink discard;
  return run(uploadScript(request.remotePath, size), platform::byteSource{file->fd.get(), size}, discard);
}

outcome downloadFile(const copyRequest& request, const scriptRunner& run) {
  auto temporary = platform::temporaryFile::beside(request.localPath, temporaryPrefix);
  if (!temporary) return outcome::failed(temporary.error());

  platform::descriptorSink file(temporary->fd(), temporary->path());
  limitedWriter budget(file, copyLimit);
  outcome fetched = run(downloadScript(request.remotePath), platform::byteSource{}, budget);
  if (fetched.err) return outcome::failed(*fetched.err);
  if (fetched.code != 0) return outcome::failed(error("check the remote file and the 128 MiB limit"), fetched.code);

  // A second name for the finished file; an existing local file is never replaced.
  if (auto linked = temporary->commit(request.localPath, platform::existingTarget::keep); !linked)
    return outcome::failed(linked.error());
  return outcome::ok();
}

outcome copyFile(const leasedMachine& machine, const copyRequest& request, platform::byteSink& errors) {
  scriptRunner run = [&](const std::string& script, platform::byteSource input, platform::byteSink& output) {
    return ssh(machine, script, input, output, errors);
  };
  return request.upload() ? uploadFile(request, run) : downloadFile(request, run);
}

}  // namespace tw
