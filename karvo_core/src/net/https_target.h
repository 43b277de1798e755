// Where an outside HTTPS request goes and whom it trusts: the system's CAs (plus the development
// CA in test builds), and the address-embedding mirror, which is reached at the IPv4 address its
// name embeds, without a DNS lookup, while TLS checks the certificate for the name and the request
// names it in Host.
#pragma once

#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <string_view>

namespace karvo {

// The CAs an outside request trusts beyond the system's: the certificates of the build's
// development CA file, read once; empty in a release build (the setting is empty) or when the
// file cannot be read.
[[nodiscard]] const QList<QSslCertificate>& extraTrustedCas();

struct HttpsTarget {
  QString connectHost;  // what the socket connects to: the URL's host or the embedded address
  quint16 port = 443;
  QString peerName;    // the name TLS sends as SNI and the certificate must carry
  QString hostHeader;  // the Host header: the URL's name, with its port when the URL gives one
};

// The target of `url` (an https URL with a host). When the host is an address-embedding name of
// `embeddingDomain`, the socket goes to the embedded address; the name stays the peer name.
[[nodiscard]] HttpsTarget httpsTarget(const QUrl& url, std::string_view embeddingDomain);

}  // namespace karvo
