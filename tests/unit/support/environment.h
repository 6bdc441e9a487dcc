// Setting and removing an environment variable of the test process.
#pragma once

#include <cstdlib>
#include <string>

namespace tw::testing {

inline void setVariable(const std::string& name, const std::string& value) {
#ifdef _WIN32
  // The C runtime's copy, which getenv and its time zone read.
  ::_putenv_s(name.c_str(), value.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

inline void unsetVariable(const std::string& name) {
#ifdef _WIN32
  ::_putenv_s(name.c_str(), "");
#else
  ::unsetenv(name.c_str());
#endif
}

}  // namespace tw::testing
