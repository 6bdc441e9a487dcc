// The libssh2 that the programs link: the version its header names, and the
// algorithms that libssh2 1.10 lacked.
#include <libssh2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Asks a fresh session, which never connects, for the names it could offer for one method type. A
// null session or a count of zero or less gives an empty list, so a failure shows up as a missing
// algorithm.
std::vector<std::string> supported(int methodType) {
  libssh2_init(0);
  LIBSSH2_SESSION* session = libssh2_session_init();
  if (session == nullptr) return {};
  const char** names = nullptr;
  int count = libssh2_session_supported_algs(session, methodType, &names);
  std::vector<std::string> result;
  for (int i = 0; i < count; ++i) result.emplace_back(names[i]);
  // The names are copied by now. The array belongs to libssh2 and goes back through the session
  // that allocated it, so this must come before the session is freed.
  if (count > 0) libssh2_free(session, names);
  libssh2_session_free(session);
  return result;
}

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(libssh2Library, isAtLeast1_11_1AndTheVersionItsHeaderNames) {
  std::cout << "libssh2 linked: " << libssh2_version(0) << ", header: " << LIBSSH2_VERSION << "\n";
  EXPECT_GE(LIBSSH2_VERSION_NUM, 0x010b01);
  // Given a version number, the call returns null when the linked library is older, so this tests
  // the library at run time where the line above tests the header.
  EXPECT_NE(libssh2_version(0x010b01), nullptr);
  // A header of one libssh2 over the library of another would pass the above.
  EXPECT_STREQ(libssh2_version(0), LIBSSH2_VERSION);
}

TEST(libssh2Library, offersAesGcmChachaPolyEncryptThenMacAndStrictKeyExchange) {
  for (int direction : {LIBSSH2_METHOD_CRYPT_CS, LIBSSH2_METHOD_CRYPT_SC}) {
    auto ciphers = supported(direction);
    for (auto name : {"aes256-gcm@openssh.com", "aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com"}) {
      EXPECT_TRUE(has(ciphers, name)) << name << " (direction " << direction << ")";
    }
  }
  for (int direction : {LIBSSH2_METHOD_MAC_CS, LIBSSH2_METHOD_MAC_SC}) {
    auto macs = supported(direction);
    for (auto name : {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com"}) {
      EXPECT_TRUE(has(macs, name)) << name << " (direction " << direction << ")";
    }
  }
  EXPECT_TRUE(has(supported(LIBSSH2_METHOD_KEX), "kex-strict-c-v00@openssh.com"));
}

}  // namespace
