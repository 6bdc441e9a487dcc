/*
 * Asks isTerminal about the descriptor anew at each call.
 */
#include "platform/os/console.h"

#include "platform/os/terminal.h"

namespace tw::platform {

bool consoleInput::onTerminal() const { return isTerminal(fd); }

}  // namespace tw::platform
