/*
 * Prepares what runMain needs, the command's words and a console on descriptors 1 and 2, and runs
 * it inside withLastResort, whose result becomes the exit status.
 */
#include <string>
#include <vector>

#include "entry.h"
#include "last_resort.h"
#include "platform/os/process.h"
#include "platform/os/streams.h"
#include "platform/os/terminal.h"

int main(int argc, char** argv) {
  using namespace tw;
  // Comes first because a file opened while descriptor 1 or 2 is closed could take that number and
  // receive the program's output.
  auto standardStreams = platform::openClosedStandardStreams();
  platform::descriptorSink out(1, "standard output");
  platform::descriptorSink err(2, "standard error");
  if (!standardStreams) {
    (void)platform::writeWhole(err, "tarnwick: " + standardStreams.error().message + "\n");
    return 1;
  }
  return withLastResort(
      [&] {
        std::vector<std::string> words = platform::commandLineWords(argc, argv);
        platform::console io{out, err, platform::processEnvironmentTaking({"TARNWICK_TOKEN"}), platform::isTerminal(2)};
        return runMain(words, io);
      },
      err);
}
