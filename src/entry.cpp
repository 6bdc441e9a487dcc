#include "cli/entry.h"

#include <cstdio>
#include <iostream>
#include <string_view>

#include "cli/grammar.h"
#include "cli/help.h"
#include "core/context.h"
#include "core/json.h"
#include "machine/dispatch.h"
#include "platform/files.h"
#include "platform/loop.h"
#include "service/client.h"

namespace tw {
namespace {

constexpr int standardOutput = 1;
constexpr int standardError = 2;
constexpr int interruptedStatus = 130;

// Whatever the commands left in the stream buffers goes out before, and in
// order with, what is written straight to the descriptors here.
void flushStreams() {
  std::cout.flush();
  std::fflush(stdout);
}

// A report that cannot be written has nowhere else to go, so its failure is dropped.
void writeIgnoringFailure(int fd, std::string_view bytes) {
  flushStreams();
  (void)platform::writeAll(fd, bytes, fd == standardOutput ? "/dev/stdout" : "/dev/stderr");
}

void report(const invocation& inv, const error& e) {
  if (inv.json) {
    jsonObject object;
    object.set("error", e.message);
    writeIgnoringFailure(standardOutput, writeJson(object) + "\n");
  } else {
    writeIgnoringFailure(standardError, "tarnwick: " + e.message + "\n");
  }
}

int finish(const invocation& inv, const outcome& result) {
  if (result.err) report(inv, *result.err);
  flushStreams();
  if (result.err && result.err->cancelled) return interruptedStatus;
  return result.code;
}

// The interrupt cancels the work instead of ending the process only while
// `execute` runs; the watch is gone before anything is reported.
outcome dispatch(const client& c, const invocation& inv) {
  context ctx = context::background();
  platform::interruptWatch watch(ctx);
  return execute(c, ctx, inv);
}

}  // namespace

int runMain(std::span<const std::string> words) {
  if (words.size() == 1) {
    if (auto text = fixedOptionText(words.front())) {
      writeIgnoringFailure(standardOutput, *text);
      return 0;
    }
  }
  auto [inv, usageError] = parse(words);
  if (usageError) return finish(inv, outcome::failed(*usageError));
  auto c = newClient();
  if (!c) return finish(inv, outcome::failed(c.error()));
  return finish(inv, dispatch(*c, inv));
}

}  // namespace tw
