#include "remote/run.h"

#include <chrono>
#include <vector>

#include "core/path.h"
#include "core/patterns.h"
#include "core/safe_text.h"
#include "core/text.h"
#include "platform/os/files.h"
#include "platform/os/loop.h"
#include "remote/detail/run_text.h"
#include "service/api.h"

namespace tw::remote {

using core::baseName, core::context, core::error, core::fail, core::formatNumber, core::isScriptName, core::jsonArray,
      core::jsonBytes, core::jsonObject, core::jsonValue, core::result, core::safeText, core::status;

namespace {

constexpr std::size_t scriptLimit = 2097152;  // 2 MiB
constexpr auto runTimeout = std::chrono::seconds(155);
constexpr auto pollInterval = std::chrono::milliseconds(350);

// Same JSON kind and value; arrays and objects compare member by member.
bool sameId(const jsonObject& run, const jsonValue& id) { return run.valueOrNull("id") == id; }

jsonArray argumentArray(const std::vector<std::string>& args) {
  jsonArray array;
  for (const auto& arg : args) array.emplace_back(arg);
  return array;
}

// Prints what the run added since the last poll; `seen` becomes the run's whole output.
status printNewOutput(const jsonObject& run, std::string& seen, platform::byteSink& out) {
  std::string output = service::textMember(run, "output");
  std::string piece = safeText(detail::newOutputPiece(seen, output));
  seen = std::move(output);
  if (piece.empty()) return {};
  return platform::writeWhole(out, piece);
}

// The closing lines on standard error, so that standard output carries the script's output alone.
void printClosing(const jsonObject& run, const std::string& seen, const platform::console& io) {
  std::string closing;
  if (!seen.empty() && seen.back() != '\n') closing += '\n';
  if (run.boolean("truncated") == true) closing += "Output truncated at 128 KiB.\n";
  closing += "\n" + detail::summary(run) + "\n";
  io.notice(closing);
}

}  // namespace

result<jsonObject> readScript(const std::string& path) {
  std::string name = baseName(path);
  if (!isScriptName(name)) return fail("use a simple filename of at most 96 characters");
  // No link in the last element, and a pipe or device must not hold the open up.
  auto file = platform::openRegularFile(path, scriptLimit);
  if (!file) {
    using reason = platform::openFailure::reason;
    switch (file.error().why) {
      case reason::cannotOpen: return fail(file.error().err.wrap("select a regular file (no symlinks): "));
      case reason::notRegular: return fail("select a regular file");
      case reason::tooLarge: return fail("use a file of at most 2 MiB");
    }
  }
  // One byte past the limit tells a file that grew since it was opened.
  auto data = platform::readUpTo(file->fd.get(), scriptLimit + 1, path);
  if (!data) return fail(data.error());
  if (data->size() > scriptLimit) return fail("use a file of at most 2 MiB");
  jsonObject body;
  body.set("name", name);
  body.set("data", jsonBytes{std::move(*data)});
  return body;
}

result<jsonObject> run(const leasedMachine& machine, const context& ctx, runRequest request,
                       const platform::console& io) {
  const bool streamed = request.report == runReport::streamed;
  request.body.set("lease", machine.leaseId);
  request.body.set("args", argumentArray(request.args));
  auto started = machine.session.request(ctx, "run", request.body);
  if (!started) return fail(started.error());
  const jsonValue runId = started->valueOrNull("id");

  context pollCtx = ctx.withTimeout(runTimeout);
  std::string seen;
  // The service cannot stop a run: after an interrupt it runs on, and a
  // person at the terminal is told so.
  auto stopFollowing = [&](const error& why) -> result<jsonObject> {
    if (machine.watched && ctx.cancelCause()) {
      if (!seen.empty() && seen.back() != '\n') io.notice("\n");
      io.notice(runGoesOnLine);
    }
    return fail(why);
  };
  for (;;) {
    auto state = machine.session.request(pollCtx, "me");
    if (!state) return stopFollowing(state.error());
    const jsonObject* polled = state->object("run");
    if (polled == nullptr || !sameId(*polled, runId)) return fail("this run is no longer the most recent result");
    if (streamed) {
      if (auto printed = printNewOutput(*polled, seen, io.out); !printed) return fail(printed.error());
    }
    if (service::textMember(*polled, "state") == "done") {
      if (!polled->number("exit_code")) return fail("missing exit code");
      jsonObject finished = *polled;
      finished.set("device", request.account.valueOrNull("device"));
      finished.set("reference", request.account.valueOrNull("reference"));
      if (streamed) printClosing(finished, seen, io);
      return finished;
    }
    if (auto waited = platform::sleepFor(pollCtx, pollInterval); !waited) return stopFollowing(waited.error());
  }
}

namespace detail {

std::string summary(const jsonObject& run) {
  std::string line = formatNumber("Exit %.0f", run.number("exit_code").value_or(0));
  const jsonObject* metrics = run.object("metrics");
  if (metrics == nullptr) return line;
  const char* separator = "  \u00b7  ";
  if (auto wall = metrics->number("wall_ms")) line += separator + formatNumber("%.2f s", *wall / 1000);
  if (auto peak = metrics->number("peak_mib"))
    line += separator + formatNumber("%.1f MiB peak RAM", *peak);
  else if (auto sampled = metrics->number("sampled_mib"))
    line += separator + formatNumber("%.1f MiB sampled RAM", *sampled);
  if (auto power = metrics->number("board_mw")) line += separator + formatNumber("%.2f W peak board power", *power / 1000);
  return line;
}

std::string_view newOutputPiece(std::string_view seen, std::string_view output) {
  if (output.starts_with(seen)) return output.substr(seen.size());
  return output;
}

}  // namespace detail

}  // namespace tw::remote
