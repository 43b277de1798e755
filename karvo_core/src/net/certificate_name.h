// Whether a server certificate names a host, by its subject alternative names alone. Qt also
// accepts a matching common name even when the certificate lists SANs that do not name the host;
// RFC 6125 says the CN is not to be consulted then, and every certificate a public CA issues
// today carries SANs, so a certificate without a matching SAN is refused.
#pragma once

#include <QSslCertificate>
#include <QString>

namespace karvo {

// `host` is a DNS name (ACE form, any case) or an IP address literal. DNS SANs match exactly or
// by a wildcard that stands for the whole leftmost label (never for an address, never across a
// dot, never for the last two labels alone); IP SANs match an address literal.
[[nodiscard]] bool certificateNamesHost(const QSslCertificate& certificate, const QString& host);

}  // namespace karvo
