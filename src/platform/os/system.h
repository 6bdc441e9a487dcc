// The system that the program is built for. The code above the platform rooms
// is the same on every system; the few choices there that depend on the
// system (the OpenSSH client that ssh-config writes for) take it as a plain
// value, so that each choice can be tested on any system.
#pragma once

namespace tw::platform {

enum class operatingSystem { posix, windows };

inline constexpr operatingSystem thisSystem =
#ifdef _WIN32
    operatingSystem::windows;
#else
    operatingSystem::posix;
#endif

}  // namespace tw::platform
