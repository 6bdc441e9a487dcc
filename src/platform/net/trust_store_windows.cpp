#include "platform/net/detail/trust_store.h"

#include <cstring>
#include <memory>
#include <vector>

#include <windows.h>
#include <wincrypt.h>

// After wincrypt.h, whose names for some of OpenSSL's types these headers undo.
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace tw::platform::detail {

namespace ssl = boost::asio::ssl;
using boost::system::error_code;

namespace {

struct storeCloser {
  void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
};
using systemStore = std::unique_ptr<void, storeCloser>;

struct x509Freer {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using x509Certificate = std::unique_ptr<X509, x509Freer>;

// The usage calls' way of saying that a certificate carries no restriction.
bool unrestricted() { return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND); }

// Whether the system lets this root vouch for servers: a root whose
// properties restrict it to other purposes (code signing, mail) is no
// issuer of a service's certificate here either. A root without such a
// restriction serves every purpose.
bool trustedForServers(PCCERT_CONTEXT root) {
  constexpr DWORD propertyOnly = CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG;
  DWORD size = 0;
  if (!CertGetEnhancedKeyUsage(root, propertyOnly, nullptr, &size)) return unrestricted();
  std::vector<BYTE> room(size);
  auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(room.data());
  if (!CertGetEnhancedKeyUsage(root, propertyOnly, usage, &size)) return unrestricted();
  // No purpose listed: every purpose when the property is missing, none
  // when it is there and empty.
  if (usage->cUsageIdentifier == 0) return unrestricted();
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i)
    if (std::strcmp(usage->rgpszUsageIdentifier[i], szOID_PKIX_KP_SERVER_AUTH) == 0) return true;
  return false;
}

// Whether Windows has withdrawn its trust from the certificate: its updates
// put a root that must no longer be trusted into the Disallowed store.
bool withdrawn(HCERTSTORE disallowed, PCCERT_CONTEXT root) {
  if (!disallowed) return false;
  PCCERT_CONTEXT found = CertFindCertificateInStore(disallowed, root->dwCertEncodingType, 0, CERT_FIND_EXISTING, root,
                                                    nullptr);
  if (!found) return false;
  CertFreeCertificateContext(found);
  return true;
}

// The certificates of the system's ROOT store, the trust that Windows and its
// updates keep for every program: copied into `trusted`, where OpenSSL checks
// chains and host names as it does on Linux. Windows' own checks are not
// asked, so a root that Windows would fetch on demand is not trusted until
// Windows has put it in the store.
void addRootStore(X509_STORE* trusted) {
  systemStore roots(CertOpenSystemStoreW(0, L"ROOT"));
  if (!roots) return;
  systemStore disallowed(CertOpenSystemStoreW(0, L"Disallowed"));
  PCCERT_CONTEXT root = nullptr;
  // Each call frees the certificate before; the last gives none and frees the last.
  while ((root = CertEnumCertificatesInStore(roots.get(), root)) != nullptr) {
    if ((root->dwCertEncodingType & X509_ASN_ENCODING) == 0 || !trustedForServers(root) ||
        withdrawn(disallowed.get(), root))
      continue;
    const unsigned char* der = root->pbCertEncoded;
    x509Certificate certificate(d2i_X509(nullptr, &der, static_cast<long>(root->cbCertEncoded)));
    if (certificate) (void)X509_STORE_add_cert(trusted, certificate.get());
  }
}

}  // namespace

// OpenSSL's default paths are left out: they name a folder of the machine
// that built OpenSSL, which no Windows installation fills, and whose files,
// should someone else create them, would be trusted without a word. The two
// variables name what to trust instead of the ROOT store, as on Linux they
// do instead of the distribution's bundle.
void trustCertificates(ssl::context& settings, const environmentLookup& environment) {
  auto file = environment("SSL_CERT_FILE");
  auto folders = environment("SSL_CERT_DIR");
  if (!file && !folders) return addRootStore(SSL_CTX_get_cert_store(settings.native_handle()));
  error_code ignored;
  if (file) settings.load_verify_file(*file, ignored);
  // Several folders are separated by ";", as OpenSSL does on Windows.
  if (folders) settings.add_verify_path(*folders, ignored);
}

}  // namespace tw::platform::detail
