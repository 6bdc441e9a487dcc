#include "platform/net/detail/trust_store.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/x509.h>

namespace tw::platform::detail {

namespace ssl = boost::asio::ssl;
using boost::system::error_code;

namespace {

// The trust bundles of the distributions: Debian and Ubuntu; Fedora and RHEL
// (the extracted bundle, and its older name); openSUSE.
constexpr const char* trustBundles[] = {"/etc/ssl/certs/ca-certificates.crt",
                                        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
                                        "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/ca-bundle.pem"};

struct fileIdentity {
  dev_t device;
  ino_t inode;
  bool operator==(const fileIdentity&) const = default;
};

std::optional<fileIdentity> identify(const char* path) {
  struct stat info {};
  if (::stat(path, &info) != 0) return std::nullopt;
  return fileIdentity{info.st_dev, info.st_ino};
}

}  // namespace

// OpenSSL's default paths read SSL_CERT_FILE and SSL_CERT_DIR themselves, and
// stand for OpenSSL's own folder when they are unset.
void trustCertificates(ssl::context& settings, const environmentLookup& environment) {
  error_code ignored;
  settings.set_default_verify_paths(ignored);
  // An explicit choice of trust store replaces the distribution bundles.
  if (environment("SSL_CERT_FILE") || environment("SSL_CERT_DIR")) return;
  // Parsing a bundle takes tens of milliseconds, and several of these names
  // (and OpenSSL's own default file, which the line above read) are often
  // links to one file: each file is read once.
  std::vector<fileIdentity> loaded;
  if (auto id = identify(X509_get_default_cert_file())) loaded.push_back(*id);
  for (const char* bundle : trustBundles) {
    auto id = identify(bundle);
    if (!id || std::find(loaded.begin(), loaded.end(), *id) != loaded.end() || ::access(bundle, R_OK) != 0) continue;
    settings.load_verify_file(bundle, ignored);
    loaded.push_back(*id);
  }
}

}  // namespace tw::platform::detail
