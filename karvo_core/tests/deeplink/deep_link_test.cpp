// Keys and import links to manifest URLs.
#include <gtest/gtest.h>

#include "subscription/deep_link.h"

namespace karvo::deep_link {
namespace {

// Both bases end in a slash, so a manifest URL is the base with the key appended directly.
const QString kPrimary = QStringLiteral("https://localhost:8443/app/");
const QString kMirror = QStringLiteral("https://127-0-0-1.mirror.karvo.test:8444/app/");

// Pins the order as well as the values: primary first, then mirror. The expectations below rely on
// both, so a change to the build settings has to be matched in these constants.
TEST(DeepLink, BasesComeFromTheBuildSettings) {
  EXPECT_EQ(defaultManifestBases(), (QStringList{kPrimary, kMirror}));
}

// A key has 8 to 64 characters: 7 and 65 are refused. Surrounding whitespace is trimmed, but a
// space inside is refused, and so are eight Cyrillic letters despite their fitting length. A key
// gives one URL per base, an import link gives just the URL it carries.
TEST(DeepLink, ManifestUrlsForKey) {
  const QString key64(64, QLatin1Char('k'));
  struct Case {
    QString text;
    // An empty list means that the text was refused.
    QStringList urls;
  };
  const Case cases[] = {
      {"  abcd1234 \n", {kPrimary + "abcd1234", kMirror + "abcd1234"}},
      {"Ab_-9xyz", {kPrimary + "Ab_-9xyz", kMirror + "Ab_-9xyz"}},
      {key64, {kPrimary + key64, kMirror + key64}},
      {"abc", {}},
      {"abcd123", {}},
      {QString(65, QLatin1Char('k')), {}},
      {"abcd 1234", {}},
      {"abcd1234!", {}},
      {"ключключ", {}},
      {"", {}},
      // A text with a scheme is never a key, even an https manifest URL.
      {kPrimary + "abcd1234", {}},
      {"karvo://import?manifest=https%3A%2F%2Fcdn.example.org%2Fapp%2Fk%3Fx%3D1",
       {"https://cdn.example.org/app/k?x=1"}},
      {" ostrel://import?manifest=https://cdn.example.org/app/k ", {"https://cdn.example.org/app/k"}},
      {"karvo://import?manifest=http%3A%2F%2Fcdn.example.org%2Fapp%2Fk", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    EXPECT_EQ(manifestUrlsForKey(c.text), c.urls);
  }
}

TEST(DeepLink, ParseImportDeepLink) {
  struct Case {
    const char* link;
    std::optional<QString> manifest;
  };
  const Case cases[] = {
      {"karvo://import?manifest=https%3A%2F%2Fa.example%2Fm", "https://a.example/m"},
      {"ostrel://import?manifest=https://a.example/m", "https://a.example/m"},
      {"KARVO://import?manifest=https://a.example/m", "https://a.example/m"},
      {"karvo://import?other=1&manifest=https://a.example/m", "https://a.example/m"},
      {"karvo://export?manifest=https://a.example/m", std::nullopt},
      {"karvo://import", std::nullopt},
      {"karvo://import?manifest=", std::nullopt},
      {"karvo://import?manifest=http://a.example/m", std::nullopt},
      {"karvo://import?manifest=file:///etc/passwd", std::nullopt},
      {"karvo://import?manifest=https%3A%2F%2F", std::nullopt},
      {"karvo://import?manifest=%zz", std::nullopt},
      {"https://import?manifest=https://a.example/m", std::nullopt},
      {"other://import?manifest=https://a.example/m", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(parseImportDeepLink(QUrl(QString::fromUtf8(c.link))), c.manifest);
  }
}

// Swaps the base and keeps the key, leaving out the URL passed in. An unknown base gives an empty
// list, as does a remainder that isn't a valid key, such as the too short "abc" or
// "abcd1234/extra" with its slash.
TEST(DeepLink, AlternateManifestUrls) {
  EXPECT_EQ(alternateManifestUrls(kPrimary + "abcd1234"), (QStringList{kMirror + "abcd1234"}));
  EXPECT_EQ(alternateManifestUrls(kMirror + "abcd1234"), (QStringList{kPrimary + "abcd1234"}));
  EXPECT_EQ(alternateManifestUrls("https://elsewhere.example/app/abcd1234"), QStringList{});
  EXPECT_EQ(alternateManifestUrls(kPrimary + "abc"), QStringList{});
  EXPECT_EQ(alternateManifestUrls(kPrimary + "abcd1234/extra"), QStringList{});
}

TEST(DeepLink, OnlyHttpsIsAllowed) {
  EXPECT_TRUE(isAllowedManifestScheme(QUrl("https://a.example/")));
  EXPECT_FALSE(isAllowedManifestScheme(QUrl("http://a.example/")));
  EXPECT_FALSE(isAllowedManifestScheme(QUrl("ftp://a.example/")));
}

// A user name or a password alone is enough, including the form with an empty user name before the
// colon.
TEST(DeepLink, CredentialsInAUrl) {
  EXPECT_FALSE(carriesCredentials(QUrl("https://a.example/app/k")));
  EXPECT_TRUE(carriesCredentials(QUrl("https://user@a.example/app/k")));
  EXPECT_TRUE(carriesCredentials(QUrl("https://:pw@a.example/app/k")));
  EXPECT_TRUE(carriesCredentials(QUrl("https://user:pw@a.example/app/k")));
}

}  // namespace
}  // namespace karvo::deep_link
