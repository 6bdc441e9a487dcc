#include "commands/table.h"

#include <algorithm>
#include <array>

#include "commands/attach_command.h"
#include "commands/doctor.h"
#include "commands/handlers.h"
#include "commands/start_command.h"

namespace tw::commands {

namespace {

using cli::command;
constexpr localInput noFiles = localInput::none, script = localInput::script, copy = localInput::copy,
                     ports = localInput::ports;
constexpr loginNeed noLogin = loginNeed::none, withLogin = loginNeed::required;
constexpr leasePolicy noLease = leasePolicy::none, take = leasePolicy::take, takeSaved = leasePolicy::takeSaved,
                      takeOrShare = leasePolicy::takeOrShare;

// Every command. A new one is a word in the grammar's table (cli/grammar.cpp),
// a row here and its handler.
constexpr std::array commandRows{
    commandRow{command::info, noFiles, withLogin, noLease, showMachine},
    commandRow{command::list, noFiles, withLogin, noLease, showMachine},
    commandRow{command::stop, noFiles, withLogin, noLease, stopMachine},
    commandRow{command::newLease, noFiles, withLogin, take, showLease},
    commandRow{command::resume, noFiles, withLogin, takeSaved, showLease},
    commandRow{command::ssh, noFiles, withLogin, take, runCommandLine},
    commandRow{command::exec, noFiles, withLogin, take, runCommandLine},
    commandRow{command::copy, copy, withLogin, take, copyOneFile},
    commandRow{command::script, script, withLogin, take, runScript},
    commandRow{command::tunnel, noFiles, withLogin, takeOrShare, carryTunnel},
    commandRow{command::sshConfig, noFiles, noLogin, noLease, configureOpenSsh},
    commandRow{command::start, script, withLogin, take, startRun},
    commandRow{command::attach, noFiles, withLogin, noLease, attachToRun},
    // It looks at the login and the lease itself: it never starts an approval
    // and never takes a lease.
    commandRow{command::doctor, noFiles, noLogin, noLease, diagnose},
    commandRow{command::forward, ports, withLogin, take, forwardLocalPorts},
};

constexpr bool eachCommandOnce() {
  for (std::size_t i = 0; i < commandRows.size(); ++i)
    for (std::size_t j = i + 1; j < commandRows.size(); ++j)
      if (commandRows[i].command == commandRows[j].command) return false;
  return true;
}
static_assert(eachCommandOnce(), "a command has one row");

const commandRow* findRow(cli::command wanted) {
  auto found = std::find_if(commandRows.begin(), commandRows.end(),
                            [&](const commandRow& row) { return row.command == wanted; });
  return found == commandRows.end() ? nullptr : &*found;
}

}  // namespace

const commandRow& rowFor(cli::command wanted) {
  // The unit tests hold every command word of the grammar to a row here; a
  // command without one would take the script run's, which refuses a run
  // without a script.
  if (const commandRow* row = findRow(wanted)) return *row;
  return *findRow(command::script);
}

}  // namespace tw::commands
