// Process services: the standard streams, the environment, the program's own
// path, helper programs.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace tw::platform {

// Opens each of descriptors 0, 1 and 2 that is closed on the null device, for
// reading (0) or writing (1, 2). Called first thing, before anything else
// takes a descriptor: a closed standard stream would otherwise be the number
// of whatever opens next (the event loop's own descriptor, a socket), and
// the program would read from it or write into it as if it were the stream.
core::status openClosedStandardStreams();

// The words after the program's name, in UTF-8: `argv` as it is on POSIX
// systems; on Windows the program's wide command line, split by the C
// runtime's rules, whatever the console's code page.
std::vector<std::string> commandLineWords(int argc, char** argv);

// The variable's value, or nothing when it is unset.
std::optional<std::string> environment(const char* name);

// A look-up of environment variables: the process's own in the program, a
// table of the test's in tests.
using environmentLookup = std::function<std::optional<std::string>(const char* name)>;
environmentLookup processEnvironment();
// The process's environment, except that each secret is read once now and
// removed from it, so that no program this one starts inherits it; the
// look-up still gives the value read.
environmentLookup processEnvironmentTaking(std::initializer_list<const char*> secrets);
// The running program's file with every symbolic link resolved.
core::result<std::string> executablePath();
// The system's command interpreter: /bin/sh, or on Windows cmd.exe in the
// system's folder (written with slashes).
core::result<std::string> commandShell();
// Starts the program at the absolute path `path` with `args`, the process's
// environment and the null device as its standard streams; a background task
// reaps it. Returns false when it could not be started.
bool startDetached(const std::string& path, const std::vector<std::string>& args);
// Opens `address` in the user's web browser and does not wait for it: with
// xdg-open on POSIX systems, with the URL handler of the shell on Windows.
// Returns false when nothing could be started.
bool openInBrowser(const std::string& address);

}  // namespace tw::platform
