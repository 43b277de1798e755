// Matching a host against a certificate's subject alternative names.
#include "net/certificate_name.h"

#include <QHostAddress>
#include <QUrl>

namespace karvo {
namespace {

// `host` must already be in lower case without a trailing dot, as certificateNamesHost prepares
// it; only the pattern is normalised here.
bool dnsNameMatches(QString pattern, const QString& host) {
  pattern = pattern.toLower();
  if (pattern.endsWith(QLatin1Char('.'))) pattern.chop(1);
  if (pattern == host) return true;
  if (!pattern.startsWith(QLatin1String("*."))) return false;
  const QString rest = pattern.mid(1);  // ".mirror.karvo.test"
  // The wildcard covers one label, and at least two labels stay fixed.
  if (rest.count(QLatin1Char('.')) < 2 || rest.contains(QLatin1Char('*'))) return false;
  if (!host.endsWith(rest)) return false;
  // For "*.mirror.karvo.test", the host "a.mirror.karvo.test" leaves "a" and matches, while
  // "a.b.mirror.karvo.test" leaves "a.b" and does not.
  const QString label = host.left(host.size() - rest.size());
  return !label.isEmpty() && !label.contains(QLatin1Char('.'));
}

}  // namespace

bool certificateNamesHost(const QSslCertificate& certificate, const QString& host) {
  const auto names = certificate.subjectAlternativeNames();
  const QHostAddress address(host);
  if (!address.isNull()) {
    for (const QString& entry : names.values(QSsl::AlternativeNameEntryType::IpAddressEntry)) {
      // Strict conversion keeps an IPv4 address and its IPv4-mapped IPv6 form from being equal.
      if (QHostAddress(entry).isEqual(address, QHostAddress::StrictConversion)) return true;
    }
    return false;
  }
  // toAce() returns nothing for a host it cannot convert, and the empty name is refused below.
  QString name = QString::fromLatin1(QUrl::toAce(host)).toLower();
  if (name.endsWith(QLatin1Char('.'))) name.chop(1);
  if (name.isEmpty()) return false;
  for (const QString& entry : names.values(QSsl::AlternativeNameEntryType::DnsEntry)) {
    if (dnsNameMatches(entry, name)) return true;
  }
  return false;
}

}  // namespace karvo
