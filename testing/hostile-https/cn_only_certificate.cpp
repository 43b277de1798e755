// Making the CN-only server certificate with OpenSSL.
#include "cn_only_certificate.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace hostile {
namespace {

// Makes a deleter type out of a free function given as a template argument, so the unique_ptr has
// no function pointer to store or pass.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("cannot make the CN-only certificate: ") + what);
}

// The value uses OpenSSL's configuration syntax, such as "critical,digitalSignature". X509_add_ext
// stores a copy, appended at the end for position -1, so the extension made here is freed
// afterwards.
void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr, "extension");
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

}  // namespace

// Both arguments are paths of PEM files, not PEM text.
CertificateAndKey makeCnOnlyCertificate(const std::string& caCertificatePem,
                                        const std::string& caKeyPem) {
  std::unique_ptr<FILE, int (*)(FILE*)> caFile(std::fopen(caCertificatePem.c_str(), "r"), fclose);
  std::unique_ptr<FILE, int (*)(FILE*)> keyFile(std::fopen(caKeyPem.c_str(), "r"), fclose);
  check(caFile && keyFile, "the CA files cannot be opened");
  std::unique_ptr<X509, Deleter<X509, X509_free>> ca(
      PEM_read_X509(caFile.get(), nullptr, nullptr, nullptr));
  std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>> caKey(
      PEM_read_PrivateKey(keyFile.get(), nullptr, nullptr, nullptr));
  check(ca && caKey, "the CA files cannot be read");

  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key");
  X509* certificate = X509_new();
  check(certificate != nullptr, "certificate");
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(certificate, 2);
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clears the top bit (0xf3 becomes 0x73), so the serial is encoded as a positive number without
  // an extra leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* serialNumber = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(serialNumber, X509_get_serialNumber(certificate));
  BN_free(serialNumber);
  // Valid from an hour ago, which tolerates a client clock that is somewhat behind, until 7 days
  // from now.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 7 * 24 * 3600);
  X509_set_pubkey(certificate, key);
  // Points into the certificate, so the entry is added in place and the name must not be freed.
  X509_NAME* subject = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Has to equal the CA's subject, by which a client finds the issuer.
  X509_set_issuer_name(certificate, X509_get_subject_name(ca.get()));
  addExtension(certificate, ca.get(), NID_basic_constraints, "CA:FALSE");
  addExtension(certificate, ca.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(certificate, ca.get(), NID_ext_key_usage, "serverAuth");
  addExtension(certificate, ca.get(), NID_subject_alt_name, "DNS:elsewhere.karvo.test");
  // Signing comes last because the signature covers everything set above. It returns the
  // signature's length, hence the test for more than 0.
  check(X509_sign(certificate, caKey.get(), EVP_sha256()) > 0, "signature");
  return {certificate, key};
}

}  // namespace hostile
