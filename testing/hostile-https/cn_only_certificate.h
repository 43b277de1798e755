// A server certificate, made at start-up and signed by the development CA, whose common name is
// "localhost" while its subject alternative names name another host only: a client that still
// consults the CN would accept it for localhost.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

namespace hostile {

struct CertificateAndKey {
  X509* certificate = nullptr;
  EVP_PKEY* key = nullptr;
};

// Throws std::runtime_error when the CA files cannot be read or the certificate not made. The
// caller owns both results (they live as long as the server).
[[nodiscard]] CertificateAndKey makeCnOnlyCertificate(const std::string& caCertificatePem,
                                                      const std::string& caKeyPem);

}  // namespace hostile
