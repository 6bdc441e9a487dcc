#include "entry.h"

#include <string_view>

#include "cli/grammar.h"
#include "cli/help.h"
#include "core/context.h"
#include "core/json.h"
#include "commands/dispatch.h"
#include "login/folder.h"
#include "platform/os/signals.h"
#include "service/client.h"
#include "settings.h"

namespace tw {

using core::context, core::error, core::jsonObject, core::outcome, core::processStatus, core::writeJson;

namespace {

// A report that cannot be written has nowhere else to go, so its failure is dropped.
void writeIgnoringFailure(platform::byteSink& sink, std::string_view bytes) { (void)platform::writeWhole(sink, bytes); }

void report(const cli::invocation& inv, const error& e, const platform::console& io) {
  if (inv.json) {
    jsonObject object;
    object.set("error", e.message);
    writeIgnoringFailure(io.out, writeJson(object) + "\n");
  } else {
    writeIgnoringFailure(io.err, "tarnwick: " + e.message + "\n");
  }
}

int finish(const cli::invocation& inv, const outcome& result, const platform::console& io) {
  if (result.err && !result.quiet) report(inv, *result.err, io);
  return exitStatus(result);
}

// The interrupt cancels the work instead of ending the process only while
// `execute` runs; the watch is gone before anything is reported.
outcome dispatch(const service::client& c, const login::loginFolder& folder, const cli::invocation& inv,
                 const platform::console& io) {
  context ctx = context::background();
  platform::interruptWatch watch(ctx);
  return commands::execute(c, folder, ctx, inv, io);
}

}  // namespace

// A caught signal's cause ends the process with the status that the signal
// itself would have given: 128 plus its number, 130 for the interrupt.
int exitStatus(const outcome& result) {
  if (result.err && result.err->signal) return 128 + result.err->signal;
  return processStatus(result.code);
}

int runMain(std::span<const std::string> words, const platform::console& io) {
  if (words.size() == 1) {
    if (auto text = cli::fixedOptionText(words.front())) {
      writeIgnoringFailure(io.out, *text);
      return 0;
    }
  }
  auto [inv, usageError] = cli::parse(words);
  if (usageError) return finish(inv, outcome::failed(*usageError), io);
  auto folder = login::loginFolderFor(settings::testPort, io.environment);
  if (!folder) return finish(inv, outcome::failed(folder.error()), io);
  auto c = service::newClient({settings::origin, settings::testPort}, io.environment);
  if (!c) return finish(inv, outcome::failed(c.error()), io);
  return finish(inv, dispatch(*c, *folder, inv, io), io);
}

}  // namespace tw
