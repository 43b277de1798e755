// Trust anchors and the address-embedding mirror for outside requests.
#include "net/https_target.h"

#include <karvo_build_settings.h>

#include <string>

#include "network/catalog_addresses.h"
#include "network/ip_address.h"

namespace karvo {

// Builds the connection settings for one outside HTTPS request. httpsTarget takes the host name
// from the URL for the socket, the TLS peer name and the Host header, then replaces only the
// socket's host when embeddedIpv4 finds an address in the name. The extra CA list is independent
// of the URL: the first call loads it and later calls return the same list.
const QList<QSslCertificate>& extraTrustedCas() {
  static const QList<QSslCertificate> cas = [] {
    if (settings::developmentCaFile.empty()) return QList<QSslCertificate>{};
    const QString path =
        QString::fromUtf8(settings::developmentCaFile.data(),
                          static_cast<qsizetype>(settings::developmentCaFile.size()));
    return QSslCertificate::fromPath(path, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
  }();
  return cas;
}

HttpsTarget httpsTarget(const QUrl& url, std::string_view embeddingDomain) {
  HttpsTarget target;
  // The ACE form: what DNS, SNI and the certificate's names use.
  const QString name = url.host(QUrl::EncodeUnicode);
  target.connectHost = name;
  target.peerName = name;
  target.port = static_cast<quint16>(url.port(443));
  target.hostHeader =
      name.contains(QLatin1Char(':')) ? QLatin1Char('[') + name + QLatin1Char(']') : name;
  // QUrl reports -1 when the URL names no port, so the header then carries the bare name.
  if (url.port() != -1) target.hostHeader += QLatin1Char(':') + QString::number(url.port());
  if (!embeddingDomain.empty()) {
    if (auto ipv4 = embeddedIpv4(name.toStdString(), embeddingDomain)) {
      target.connectHost = QString::fromStdString(formatIpv4(*ipv4));
    }
  }
  return target;
}

}  // namespace karvo
