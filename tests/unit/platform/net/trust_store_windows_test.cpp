// The trust of the TLS settings on Windows: the ROOT store, or what
// SSL_CERT_FILE and SSL_CERT_DIR name instead.
#include "platform/net/detail/trust_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "self_signed.h"

namespace tw::platform::detail {

namespace {

namespace ssl = boost::asio::ssl;
namespace fs = std::filesystem;

// The certificates that `settings` hold now (a folder's are read only when a
// verification asks for them).
int heldCertificates(ssl::context& settings) {
  return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(settings.native_handle())));
}

int trustedUnder(const std::map<std::string, std::string>& variables) {
  ssl::context settings(ssl::context::tls_client);
  trustCertificates(settings, [&](const char* name) -> std::optional<std::string> {
    if (auto found = variables.find(name); found != variables.end()) return found->second;
    return std::nullopt;
  });
  return heldCertificates(settings);
}

// A folder of the test's own, gone with it.
struct scratch {
  scratch() : path(fs::temp_directory_path() / fs::path(u8"trust-\u00e9-test")) { fs::create_directories(path); }
  ~scratch() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  std::string utf8(const fs::path& p) const {
    auto text = p.u8string();
    return std::string(text.begin(), text.end());
  }
  fs::path path;
};

TEST(windowsTrust, theRootStoreGivesItsCertificatesToOpenSsl) { EXPECT_GT(trustedUnder({}), 0); }

TEST(windowsTrust, sslCertFileReplacesTheRootStore) {
  scratch folder;
  fs::path file = folder.path / "ca.pem";
  std::ofstream(file, std::ios::binary) << fake::pemText(fake::selfSigned("localhost"));
  // The name reaches OpenSSL as UTF-8, as the environment gives it.
  EXPECT_EQ(trustedUnder({{"SSL_CERT_FILE", folder.utf8(file)}}), 1);
}

TEST(windowsTrust, sslCertDirAloneReplacesTheRootStoreToo) {
  scratch folder;
  EXPECT_EQ(trustedUnder({{"SSL_CERT_DIR", folder.utf8(folder.path)}}), 0);
}

}  // namespace
}  // namespace tw::platform::detail
