// Access keys and import links.
#include "subscription/deep_link.h"

#include <QRegularExpression>
#include <QUrlQuery>
#include <karvo_build_settings.h>

namespace karvo::deep_link {

QStringList defaultManifestBases() {
  QStringList bases;
  for (std::string_view base : settings::manifestBaseUrls) {
    // The length is passed explicitly because a string_view need not end in a null character.
    bases << QString::fromUtf8(base.data(), static_cast<qsizetype>(base.size()));
  }
  return bases;
}

bool isShortKey(const QString& text) {
  static const QRegularExpression kKey(QStringLiteral("^[A-Za-z0-9_-]{8,64}$"));
  return kKey.match(text).hasMatch();
}

// QUrl lower-cases the scheme when parsing, so "HTTPS" passes too.
bool isAllowedManifestScheme(const QUrl& uri) { return uri.scheme() == QLatin1String("https"); }

bool carriesCredentials(const QUrl& uri) {
  return !uri.userName().isEmpty() || !uri.password().isEmpty();
}

std::optional<QString> parseImportDeepLink(const QUrl& uri) {
  if (!uri.isValid()) return std::nullopt;
  const QString scheme = uri.scheme();
  if (scheme != QLatin1String("karvo") && scheme != QLatin1String("ostrel")) return std::nullopt;
  if (uri.host() != QLatin1String("import")) return std::nullopt;

  // The query is split while still encoded and the value decoded afterwards, so an escaped "&"
  // stays inside the manifest URL: "a%26b" arrives as "a&b" instead of ending the parameter.
  const QUrlQuery query(uri.query(QUrl::FullyEncoded));
  if (!query.hasQueryItem(QStringLiteral("manifest"))) return std::nullopt;
  const QString manifest = query.queryItemValue(QStringLiteral("manifest"), QUrl::FullyDecoded);
  // Strict mode rejects a malformed URL, where the tolerant default would try to repair it.
  const QUrl manifestUrl(manifest, QUrl::StrictMode);
  if (!manifestUrl.isValid() || manifestUrl.host().isEmpty()) return std::nullopt;
  if (!isAllowedManifestScheme(manifestUrl)) return std::nullopt;
  return manifest;
}

QStringList manifestUrlsForKey(const QString& text, const QStringList& bases) {
  const QString trimmed = text.trimmed();
  const QUrl asUri(trimmed, QUrl::StrictMode);
  // Keys cannot contain a colon, so a real key has no scheme and falls through. A plain https URL
  // stops here with an empty list, since only import links are accepted.
  if (asUri.isValid() && !asUri.scheme().isEmpty()) {
    if (auto manifest = parseImportDeepLink(asUri)) return {*manifest};
    return {};
  }
  if (!isShortKey(trimmed)) return {};
  QStringList urls;
  // Nothing is inserted between the parts, so each base must already end with its separator.
  for (const QString& base : bases) urls << base + trimmed;
  return urls;
}

QStringList alternateManifestUrls(const QString& url, const QStringList& bases) {
  for (qsizetype i = 0; i < bases.size(); ++i) {
    // The first base that is a prefix decides. With bases A, B, C, the URL B + key gives A + key,
    // then C + key; if the rest is not a key, later bases are not tried.
    if (!url.startsWith(bases[i])) continue;
    const QString key = url.mid(bases[i].size());
    if (!isShortKey(key)) return {};
    QStringList others;
    for (qsizetype j = 0; j < bases.size(); ++j) {
      if (j != i) others << bases[j] + key;
    }
    return others;
  }
  return {};
}

}  // namespace karvo::deep_link
