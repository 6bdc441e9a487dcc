/*
 * Checks how the text of a known_hosts file changes when one line is pinned, with strings in and
 * out and no file on disk. The first table covers lines of the program's own form, which are
 * replaced, kept or appended by alias. The second covers lines of other forms, which a pin drops
 * wherever they stand. Both tables draw their keys from the shared header.
 */
#include "login/known_hosts.h"

#include <string>

#include <gtest/gtest.h>

#include "known_hosts_keys.h"

namespace tw::login {

namespace {

struct replacement {
  // Becomes the test's name through the generator below, so it must be unique in its table and
  // hold nothing but letters, digits and underscores, as GoogleTest demands.
  const char* name;
  std::string current;
  std::string line;
  std::string wanted;
};

class knownHostsLines : public ::testing::TestWithParam<replacement> {};

TEST_P(knownHostsLines, holdOneLinePerAlias) {
  EXPECT_EQ(knownHostsWith(GetParam().current, GetParam().line), GetParam().wanted);
}

// The new line takes the place of the alias's first line, and later duplicates go: keyA, blank,
// other, keyA pinned with keyB gives keyB, other. An alias not yet present goes to the end, after
// a newline is added to a last line that lacks one.
INSTANTIATE_TEST_SUITE_P(
    all, knownHostsLines,
    ::testing::Values(replacement{"empty", "", keyA, keyA + "\n"},
                      replacement{"same", keyA + "\n", keyA, keyA + "\n"},
                      replacement{"changedKeyReplaced", keyA + "\n", keyB, keyB + "\n"},
                      replacement{"otherAliasKeptInPlace", keyA + "\n" + other + "\n", keyB, keyB + "\n" + other + "\n"},
                      replacement{"appendedAfterOthers", other + "\n", keyA, other + "\n" + keyA + "\n"},
                      replacement{"duplicatesAndBlankLinesGo", keyA + "\n\n" + other + "\n" + keyA + "\n", keyB,
                                  keyB + "\n" + other + "\n"},
                      replacement{"unterminatedLastLine", other, keyA, other + "\n" + keyA + "\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct foreignLine {
  const char* name;
  std::string line;
};

class knownHostsForeignLines : public ::testing::TestWithParam<foreignLine> {};

// OpenSSH would apply each of these to the alias beside the pinned line: to
// trust another key, or to refuse the pinned one. The program never writes
// them, so a pin drops them and keeps its own lines.
TEST_P(knownHostsForeignLines, goWhateverAliasIsPinned) {
  const std::string& foreign = GetParam().line;
  // One pin is for the alias "tarnwick" and one for the machine, so each foreign line is tried
  // against its own alias and against another.
  for (const auto& pinned : {keyA, other}) {
    SCOPED_TRACE(pinned);
    std::string mine = pinned == keyA ? other : keyA;
    // The foreign line stands on both sides of a line to keep. The pinned line must come last: if
    // a foreign line counted as the alias's own, the pin would take its place at the top instead.
    EXPECT_EQ(knownHostsWith(foreign + "\n" + mine + "\n" + foreign + "\n", pinned), mine + "\n" + pinned + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    all, knownHostsForeignLines,
    ::testing::Values(foreignLine{"anotherCase", "TARNWICK ssh-ed25519 " + base64Of('b')},
                      foreignLine{"upperCaseMachine", "TW_0123456789ABCDEF ssh-ed25519 " + base64Of('b')},
                      foreignLine{"aliasList", "tarnwick,x ssh-ed25519 " + base64Of('b')},
                      foreignLine{"wildcard", "* ssh-ed25519 " + base64Of('b')},
                      foreignLine{"pattern", "tw_* ssh-ed25519 " + base64Of('b')},
                      foreignLine{"revoked", "@revoked tarnwick ssh-ed25519 " + base64Of('a')},
                      foreignLine{"revokedMachine", "@revoked " + machine + " ssh-ed25519 " + base64Of('o')},
                      foreignLine{"certificateAuthority", "@cert-authority * ssh-ed25519 " + base64Of('b')},
                      foreignLine{"hashedName", "|1|c2FsdA==|aGFzaA== ssh-ed25519 " + base64Of('b')},
                      foreignLine{"bracketedPort", "[tarnwick]:22 ssh-ed25519 " + base64Of('b')},
                      foreignLine{"prefixOfTheAlias", "tarnwick2 ssh-ed25519 " + base64Of('b')},
                      foreignLine{"withAComment", "tarnwick ssh-ed25519 " + base64Of('b') + " mine"},
                      foreignLine{"twoBlanks", "tarnwick  ssh-ed25519 " + base64Of('b')},
                      foreignLine{"tab", "tarnwick\tssh-ed25519 " + base64Of('b')},
                      foreignLine{"otherKeyType", "tarnwick ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQC7"},
                      foreignLine{"brokenKey", "tarnwick ssh-ed25519 AAAAkeyB"},
                      foreignLine{"comment", "# tarnwick ssh-ed25519 " + base64Of('b')},
                      foreignLine{"carriageReturn", keyB + "\r"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tw::login
