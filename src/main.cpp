#include <string>
#include <vector>

#include "entry.h"
#include "platform/process.h"
#include "platform/streams.h"

int main(int argc, char** argv) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  tw::platform::descriptorSink out(1, "standard output");
  tw::platform::descriptorSink err(2, "standard error");
  return tw::runMain(words, tw::platform::console{out, err, tw::platform::processEnvironment()});
}
