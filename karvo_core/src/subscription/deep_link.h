// Access keys and import links: what a user pastes or opens becomes the manifest URLs to fetch.
//   key          8 to 64 letters, digits, "_" or "-"; its URLs are each manifest base + key
//   import link  karvo://import?manifest=URL or ostrel://import?manifest=URL, URL being https
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

namespace karvo::deep_link {

// The manifest bases of this build: the primary, then its mirror.
[[nodiscard]] QStringList defaultManifestBases();

[[nodiscard]] bool isShortKey(const QString& text);

// True only for the scheme "https".
[[nodiscard]] bool isAllowedManifestScheme(const QUrl& uri);

// True when the URL names a user or a password. Such a URL is never fetched or stored: the HTTPS
// client never sends credentials, and a stored one would be shown wherever the URL is.
[[nodiscard]] bool carriesCredentials(const QUrl& uri);

// The manifest URL an import link carries, or none when the link is not one: another scheme or
// host, no or an unparsable "manifest" parameter, or a manifest URL that is not https.
[[nodiscard]] std::optional<QString> parseImportDeepLink(const QUrl& uri);

// The manifest URLs for what the user entered: an import link's manifest URL, or for a key every
// base + key in base order; empty when the text is neither. A text with a scheme is never a key.
[[nodiscard]] QStringList manifestUrlsForKey(const QString& text,
                                             const QStringList& bases = defaultManifestBases());

// For a URL built from a key: the same key on every other base, in base order; otherwise empty.
[[nodiscard]] QStringList alternateManifestUrls(const QString& url,
                                                const QStringList& bases = defaultManifestBases());

}  // namespace karvo::deep_link
