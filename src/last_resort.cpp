#include "last_resort.h"

#include <exception>
#include <string>

namespace tw {

int withLastResort(const std::function<int()>& body, platform::byteSink& errors) {
  std::string what;
  try {
    return body();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unexpected failure";
  }
  (void)platform::writeWhole(errors, "tarnwick: " + what + "\n");
  return 1;
}

}  // namespace tw
