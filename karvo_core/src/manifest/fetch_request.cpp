// Catalog requests: trust anchors and the address-embedding mirror.
#include "manifest/fetch_request.h"

#include <karvo_build_settings.h>

#include <QSslConfiguration>
#include <string>

#include "network/catalog_addresses.h"
#include "network/ip_address.h"

namespace karvo {

const QList<QSslCertificate>& extraCatalogCas() {
  // The first call reads the file and later calls return the same list, so a file changed while
  // the program runs has no effect until a restart.
  static const QList<QSslCertificate> cas = [] {
    if (settings::developmentCaFile.empty()) return QList<QSslCertificate>{};
    const QString path =
        QString::fromUtf8(settings::developmentCaFile.data(),
                          static_cast<qsizetype>(settings::developmentCaFile.size()));
    return QSslCertificate::fromPath(path, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
  }();
  return cas;
}

QNetworkRequest catalogRequest(const QUrl& url, std::string_view embeddingDomain) {
  QUrl target = url;
  QString peerName;
  const std::string host = url.host().toStdString();
  if (!embeddingDomain.empty()) {
    // A host that embeds no address leaves `target` and `peerName` as they were, and the empty
    // `peerName` skips the name overrides below.
    if (auto ipv4 = embeddedIpv4(host, embeddingDomain)) {
      target.setHost(QString::fromStdString(formatIpv4(*ipv4)));
      peerName = url.host();
    }
  }

  QNetworkRequest request(target);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  if (!peerName.isEmpty()) {
    // The URL now holds an address, so without this the certificate would be checked against the
    // address instead of the name.
    request.setPeerVerifyName(peerName);
    QString hostHeader = peerName;
    if (url.port() != -1) hostHeader += QLatin1Char(':') + QString::number(url.port());
    request.setRawHeader("Host", hostHeader.toUtf8());
  }
  if (!extraCatalogCas().isEmpty()) {
    // Starting from the default configuration keeps the system's CAs.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(extraCatalogCas());
    request.setSslConfiguration(tls);
  }
  return request;
}

}  // namespace karvo
