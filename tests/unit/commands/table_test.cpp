/*
 * Checks the command table from two sides: every word listed here must lead through commandNamed
 * to a row for that same command, and chosen rows must hold the login, lease and local input
 * written out below. The first test catches a row that is absent or filed under another command.
 * The second catches a change in what a command asks for.
 */
#include "commands/table.h"

#include <string>

#include <gtest/gtest.h>

#include "cli/detail/command_words.h"

namespace tw::commands {
namespace {

TEST(commandTable, holdsARowForEveryCommandOfTheGrammar) {
  for (const std::string word : {"ssh", "exec", "new", "resume", "list", "info", "stop", "scp", "tunnel", "ssh-config",
                                 "start", "attach", "doctor", "forward"}) {
    auto named = cli::detail::commandNamed(word);
    // Stops the test at a word the grammar does not know, because the next line dereferences the
    // optional.
    ASSERT_TRUE(named) << word;
    EXPECT_EQ(rowFor(*named).command, *named) << word;
  }
  // script is not among the words above, so it is looked up by its enumerator.
  EXPECT_EQ(rowFor(cli::command::script).command, cli::command::script);
}

TEST(commandTable, asksForALoginAndALeaseWhereTheCommandWorksOnTheMachine) {
  struct row {
    cli::command command;
    loginNeed login;
    leasePolicy lease;
    localInput inputs;
  };
  const row rows[] = {
      {cli::command::sshConfig, loginNeed::none, leasePolicy::none, localInput::none},
      {cli::command::info, loginNeed::required, leasePolicy::none, localInput::none},
      {cli::command::stop, loginNeed::required, leasePolicy::none, localInput::none},
      {cli::command::resume, loginNeed::required, leasePolicy::takeSaved, localInput::none},
      {cli::command::copy, loginNeed::required, leasePolicy::take, localInput::copy},
      {cli::command::script, loginNeed::required, leasePolicy::take, localInput::script},
      {cli::command::tunnel, loginNeed::required, leasePolicy::takeOrShare, localInput::none},
      // start reads and sends a script as a script run does; attach follows with the login alone.
      {cli::command::start, loginNeed::required, leasePolicy::take, localInput::script},
      {cli::command::attach, loginNeed::required, leasePolicy::none, localInput::none},
      // doctor looks at the login and the lease itself, and takes neither.
      {cli::command::doctor, loginNeed::none, leasePolicy::none, localInput::none},
      {cli::command::forward, loginNeed::required, leasePolicy::take, localInput::ports},
  };
  // All rows fail on the same source lines, so each message carries the enumerator's number to
  // tell which row was wrong.
  for (const auto& r : rows) {
    const commandRow& found = rowFor(r.command);
    EXPECT_EQ(found.login, r.login) << static_cast<int>(r.command);
    EXPECT_EQ(found.lease, r.lease) << static_cast<int>(r.command);
    EXPECT_EQ(found.inputs, r.inputs) << static_cast<int>(r.command);
  }
}

}  // namespace
}  // namespace tw::commands
