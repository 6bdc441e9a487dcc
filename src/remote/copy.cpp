// File copy by shell scripts over one SSH session. Both sides write into a
// temporary file beside the destination, and only a complete copy takes the
// destination's name: the remote side renames, the local side hard-links so
// that an existing local file is never replaced.
#include "remote/copy.h"

#include <cerrno>
#include <cstdint>
#include <string>

#include "core/path.h"
#include "platform/os/files.h"
#include "remote/shell.h"

namespace tw::remote {

using core::baseName, core::context, core::error, core::fail, core::joinPath, core::outcome, core::result,
      core::status;

namespace {

constexpr std::string_view temporaryPrefix = ".tarnwick-copy-";
// The upload script's own refusals, apart from the status 1 and 2 of the
// commands it runs.
constexpr int remoteIsFolder = 3;
constexpr int sizeChanged = 4;

class discardSink : public platform::byteSink {
 public:
  result<std::size_t> write(std::string_view block) override { return block.size(); }
};

bool isExistingDirectory(const std::string& path) {
  auto facts = platform::inspect(path, platform::links::follow);
  return facts && facts->kind == platform::fileKind::directory;
}

status checkUploadSource(const std::string& path) {
  auto facts = platform::inspect(path, platform::links::noFollow);
  if (!facts) return fail(facts.error());
  if (facts->kind != platform::fileKind::regular || facts->size > copyLimit)
    return fail("select one regular file up to 128 MiB");
  return {};
}

// Only a name that is confirmed absent is safe to create.
status checkDownloadTarget(const std::string& path) {
  auto facts = platform::inspect(path, platform::links::noFollow);
  if (!facts && facts.error().systemErrno == ENOENT) return {};
  return fail("choose a new local filename");
}

}  // namespace

result<copyRequest> checkLocal(copyRequest request) {
  if (request.upload()) {
    if (auto fit = checkUploadSource(request.localPath); !fit) return fail(fit.error());
    return request;
  }
  if (isExistingDirectory(request.localPath)) request.localPath = joinPath(request.localPath, baseName(request.remotePath));
  if (auto fit = checkDownloadTarget(request.localPath); !fit) return fail(fit.error());
  return request;
}

result<std::size_t> limitedWriter::write(std::string_view block) {
  if (block.size() > left_) return fail("download exceeds 128 MiB");
  auto written = w_.write(block);
  if (written) left_ -= *written;
  return written;
}

std::string uploadScript(std::string_view remotePath, std::uint64_t size) {
  std::string script = "set -eu; umask 077; dest=";
  script += shellQuote(remotePath);
  script += "; if test -d \"$dest\"; then exit " + std::to_string(remoteIsFolder) + "; fi; ";
  script += "tmp=$(mktemp -- \"$dest.tmp.XXXXXXXX\"); trap 'rm -f -- \"$tmp\"' EXIT; cat > \"$tmp\"; ";
  script += "if test \"$(wc -c < \"$tmp\")\" != " + std::to_string(size) + "; then exit " +
            std::to_string(sizeChanged) + "; fi; ";
  script += "mv -fT -- \"$tmp\" \"$dest\"";
  return script;
}

std::string downloadScript(std::string_view remotePath) {
  // A relative name is read as ./name, so that no name (not even "-") is
  // taken for standard input or an option. The size comes from stat, which
  // needs no read permission: an unreadable file passes both tests and only
  // the read's own complaint and status are left.
  return "src=" + shellQuote(remotePath) +
         "; case $src in /*) ;; *) src=./$src;; esac; test -f \"$src\" && test \"$(stat -Lc %s -- \"$src\")\" -le " +
         std::to_string(copyLimit) + " && cat -- \"$src\"";
}

outcome uploadFile(const copyRequest& request, const scriptRunner& run, platform::byteSink& terminal,
                   progressDisplay display) {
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
  std::optional<progressLine> progress;
  std::optional<countingFilter> counted;
  platform::byteSource input{file->fd.get(), size};
  if (display == progressDisplay::shown) {
    progress.emplace(terminal, baseName(request.localPath), size, display);
    input.filter = &counted.emplace(*progress);
  }
  outcome sent = run(uploadScript(request.remotePath, size), input, discard);
  progress.reset();
  if (sent.err || sent.code == 0) return sent;
  switch (sent.code) {
    case remoteIsFolder: return outcome::failed(error("the remote path is a folder. End it with / to copy into it"));
    case sizeChanged: return outcome::failed(error("the file changed during the upload. Nothing was replaced"));
    default: return outcome::failed(error("upload failed (remote status " + std::to_string(sent.code) + ")"), sent.code);
  }
}

outcome downloadFile(const copyRequest& request, const scriptRunner& run, platform::byteSink& terminal,
                     progressDisplay display) {
  auto temporary =
      platform::temporaryFile::beside(request.localPath, temporaryPrefix, platform::existingTarget::keep);
  if (!temporary) return outcome::failed(temporary.error());

  platform::descriptorSink file(temporary->fd(), temporary->name());
  limitedWriter budget(file, copyLimit);
  std::optional<progressLine> progress;
  std::optional<countingSink> counted;
  platform::byteSink* output = &budget;
  if (display == progressDisplay::shown) {
    progress.emplace(terminal, baseName(request.remotePath), std::nullopt, display);
    output = &counted.emplace(budget, *progress);
  }
  outcome fetched = run(downloadScript(request.remotePath), platform::byteSource{}, *output);
  progress.reset();
  if (fetched.err) return outcome::failed(*fetched.err, fetched.code);
  if (fetched.code != 0) return outcome::failed(error("check the remote file and the 128 MiB limit"), fetched.code);

  // A second name for the finished file; an existing local file is never replaced.
  if (auto linked = temporary->commit(request.localPath); !linked)
    return outcome::failed(linked.error());
  return outcome::ok();
}

outcome copyFile(const leasedMachine& machine, const context& ctx, const copyRequest& request,
                 platform::byteSink& errors, progressDisplay display) {
  scriptRunner run = [&](const std::string& script, platform::byteSource input, platform::byteSink& output) {
    return ssh(machine, ctx, script, {input, output, errors});
  };
  return request.upload() ? uploadFile(request, run, errors, display) : downloadFile(request, run, errors, display);
}

}  // namespace tw::remote
