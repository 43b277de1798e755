// Building HTTPS requests to the catalog servers: TLS trust (the system's CAs, plus the
// development CA in test builds) and the address-embedding mirror, which is reached at the address
// its name embeds, without a DNS lookup, while TLS still checks the certificate for the name.
#pragma once

#include <QList>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QUrl>
#include <string_view>

namespace karvo {

// The CAs a catalog request trusts beyond the system's: the certificates of the build's
// development CA file, read once; empty in a release build (the setting is empty) or when the
// file cannot be read.
[[nodiscard]] const QList<QSslCertificate>& extraCatalogCas();

// A GET request for `url` with no automatic redirects and the trust above. When the host is an
// address-embedding name of `embeddingDomain`, the request goes to the embedded IPv4 address
// with "Host" set to the name and the TLS peer name (and so SNI and certificate checking) set to
// the name.
[[nodiscard]] QNetworkRequest catalogRequest(const QUrl& url, std::string_view embeddingDomain);

}  // namespace karvo
