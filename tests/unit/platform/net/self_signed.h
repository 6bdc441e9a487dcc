// A certificate that signs itself, for the tests of the TLS settings.
#pragma once

#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tw::platform::fake {

struct keyFreer {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct x509Freer {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

// A P-256 key and a certificate for `host` that it signs itself, good for a day.
struct selfSigned {
  explicit selfSigned(const std::string& host) : key(EVP_EC_gen("P-256")), certificate(X509_new()) {
    X509* c = certificate.get();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
    X509_gmtime_adj(X509_getm_notBefore(c), -60);
    X509_gmtime_adj(X509_getm_notAfter(c), 24 * 60 * 60);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(c, name);
    X509_set_pubkey(c, key.get());
    X509V3_CTX extensions;
    X509V3_set_ctx_nodb(&extensions);
    X509V3_set_ctx(&extensions, c, c, nullptr, nullptr, 0);
    std::string names = "DNS:" + host;
    X509_EXTENSION* alternative = X509V3_EXT_conf_nid(nullptr, &extensions, NID_subject_alt_name, names.c_str());
    X509_add_ext(c, alternative, -1);
    X509_EXTENSION_free(alternative);
    X509_sign(c, key.get(), EVP_sha256());
  }
  std::unique_ptr<EVP_PKEY, keyFreer> key;
  std::unique_ptr<X509, x509Freer> certificate;
};

// The certificate in PEM form.
inline std::string pemText(const selfSigned& identity) {
  std::unique_ptr<BIO, decltype(&BIO_free)> memory(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(memory.get(), identity.certificate.get());
  char* data = nullptr;
  long size = BIO_get_mem_data(memory.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace tw::platform::fake
