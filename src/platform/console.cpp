/*
 * Tells whether console input is a terminal by asking about its descriptor.
 */
#include "platform/console.h"

#include "platform/terminal.h"

namespace tw::platform {

bool consoleInput::onTerminal() const { return isTerminal(fd); }

}  // namespace tw::platform
