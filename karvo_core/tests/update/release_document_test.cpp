// The release document check: every refusal yields none, the padding does not matter, and the
// offered update follows build, minBuild, platform and store rules.
#include "update/release_document.h"

#include <gtest/gtest.h>
#include <karvo_build_settings.h>

#include "release_documents.h"

namespace karvo {
namespace {

using catalogserver::ReleaseSigner;

// The key is read from its PEM file on the first call and then shared by the tests. Documents it
// signs under settings::updateKeyKid verify against pinnedUpdateKeys(), so a refusal in these
// tests must come from what a case changed.
const ReleaseSigner& updateSigner() {
  static const ReleaseSigner signer =
      ReleaseSigner::fromPemFile(KARVO_SOURCE_DIR "/testing/keys/update-signing.pem");
  return signer;
}

// Well formed as a digest: 64 lower-case hex characters. The refusal cases break one property at a
// time, with 63 characters or with upper-case letters.
const std::string kDigest(64, 'a');

// Returns a fresh object on each call, so a test can change one member without affecting other
// cases.
ReleaseJson platformEntry() {
  return ReleaseJson::parse(
      R"({"version":"1.4.0","build":2028,"size":10,"sha256":")" + kDigest +
      R"(","urls":["https://dl.karvo.test/karvo-1.4.0.tar.gz"],"notes":null})");
}

// minBuild and schema are spliced in as raw JSON text, not as string values. That lets a case
// choose the JSON type: "5.0" gives a fractional number and "\"1\"" gives a string.
ReleaseJson payloadWith(const ReleaseJson& entry, const std::string& minBuild = "0",
                        const std::string& schema = "1") {
  auto payload = ReleaseJson::parse(R"({"schema":)" + schema + R"(,"minBuild":)" + minBuild +
                                    R"(,"platforms":{}})");
  payload["platforms"]["linux-x86_64"] = entry;
  return payload;
}

// Signs the text exactly as given, without parsing it. Text that is not JSON or not UTF-8 can
// therefore carry a good signature, and its refusal has to come from the checks behind the
// signature.
ReleaseJson signedDocument(const std::string& payloadText) {
  return updateSigner().document(settings::updateKeyKid, payloadText);
}

TEST(ReleaseDocument, AcceptsASignedDocumentWithOrWithoutPadding) {
  const std::string text = payloadWith(platformEntry()).dump();
  ReleaseJson document = signedDocument(text);
  auto info = verifyReleaseDocument(document, pinnedUpdateKeys());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->platforms.at("linux-x86_64").build, 2028);
  EXPECT_EQ(info->platforms.at("linux-x86_64").urls.size(), 1u);

  // Base64 text is padded to a multiple of four: a length of 4n+2 gets two '=' and 4n+3 gets one.
  std::string padded = document["payload"];
  while (padded.size() % 4) padded += '=';
  std::string paddedSig = document["sig"];
  while (paddedSig.size() % 4) paddedSig += '=';
  // If the payload length were already a multiple of four, the loop would add nothing and the last
  // check would only repeat the first one.
  ASSERT_NE(padded, document["payload"].get<std::string>()) << "the test payload needs padding";
  document["payload"] = padded;
  document["sig"] = paddedSig;
  EXPECT_TRUE(verifyReleaseDocument(document, pinnedUpdateKeys()));
}

TEST(ReleaseDocument, EveryRefusalIsNone) {
  const std::string good = payloadWith(platformEntry()).dump();
  // Keeps the signature of the good text but encodes a payload whose build reads 3028 instead of
  // 2028. The payload is still valid JSON with a valid build, so only the signature check can
  // refuse it.
  auto changedByte = [&] {
    std::string text = good;
    text[text.find("2028")] = '3';
    auto document = signedDocument(good);
    document["payload"] = catalogserver::releaseBase64Url(text);
    return document;
  };
  // Replaces one member and signs the result, so the signature holds and that member is the only
  // reason to refuse.
  auto withEntry = [](const char* member, ReleaseJson value) {
    auto entry = platformEntry();
    entry[member] = std::move(value);
    return signedDocument(payloadWith(entry).dump());
  };
  // A newly generated key signs under the pinned kid: finding the key by its kid succeeds, and the
  // signature itself has to fail.
  const ReleaseSigner other = ReleaseSigner::generate();
  const struct {
    const char* name;
    ReleaseJson document;
  } cases[] = {
      {"not an object", ReleaseJson::array()},
      {"kid not a string",
       [&] {
         auto d = signedDocument(good);
         d["kid"] = 1;
         return d;
       }()},
      {"unknown kid", updateSigner().document("karvo-update-other", good)},
      {"other key", other.document(settings::updateKeyKid, good)},
      {"one changed payload byte", changedByte()},
      {"payload not base64url",
       [&] {
         // '+' belongs to the standard base64 alphabet; base64url uses '-' in its place.
         auto d = signedDocument(good);
         d["payload"] = "e30+";
         return d;
       }()},
      {"payload not JSON", signedDocument("{\"schema\":1,")},
      {"payload not UTF-8",
       signedDocument("{\"schema\":1,\"minBuild\":0,\"platforms\":{\"\xC3\x28\":1}}")},
      {"schema 2", signedDocument(payloadWith(platformEntry(), "0", "2").dump())},
      {"schema text", signedDocument(payloadWith(platformEntry(), "0", "\"1\"").dump())},
      {"minBuild 5.0", signedDocument(payloadWith(platformEntry(), "5.0").dump())},
      {"size 0", withEntry("size", 0)},
      {"size text", withEntry("size", "10")},
      {"upper-case digest", withEntry("sha256", std::string(64, 'A'))},
      {"short digest", withEntry("sha256", std::string(63, 'a'))},
      {"build 1.5", withEntry("build", 1.5)},
      {"urls not an array", withEntry("urls", "https://dl.karvo.test/a")},
      {"notes a text", withEntry("notes", "new")},
      {"version missing",
       [&] {
         auto entry = platformEntry();
         entry.erase("version");
         return signedDocument(payloadWith(entry).dump());
       }()},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(verifyReleaseDocument(c.document, pinnedUpdateKeys())) << c.name;
    // The installed build 2027 is below the 2028 of the good document, which would therefore be
    // offered. An empty release here shows that the refusal also reaches appUpdate.
    const AppUpdate update =
        appUpdate(c.document, {2027, false, "linux-x86_64"}, pinnedUpdateKeys());
    EXPECT_FALSE(update.release) << c.name;
    EXPECT_FALSE(update.required) << c.name;
  }
}

TEST(ReleaseDocument, EntriesWithoutUsableAddressesAreDroppedAlone) {
  auto httpOnly = platformEntry();
  // None of the four is usable: plain http, a number, https without a host, and text without a
  // scheme. With no address left, the whole platform entry goes.
  httpOnly["urls"] = ReleaseJson::array({"http://dl.karvo.test/a", 5, "HTTPS:///nohost", "x"});
  auto mixed = platformEntry();
  mixed["urls"] = ReleaseJson::array({"ftp://a/b", "HTTPS://dl.karvo.test/k.tar.gz", nullptr});
  auto payload = payloadWith(mixed);
  payload["platforms"]["macos-arm64"] = httpOnly;
  const auto info = verifyReleaseDocument(signedDocument(payload.dump()), pinnedUpdateKeys());
  // The document as a whole must still verify: an entry without usable addresses costs only its
  // own platform.
  ASSERT_TRUE(info);
  EXPECT_EQ(info->platforms.count("macos-arm64"), 0u);
  EXPECT_EQ(info->platforms.at("linux-x86_64").urls,
            std::vector<std::string>{"HTTPS://dl.karvo.test/k.tar.gz"});
}

TEST(ReleaseDocument, OfferedUpdateFollowsBuildsPlatformAndStore) {
  // Both numbers vary per case while the rest of the entry stays valid, and each document is
  // properly signed, so only the offer rules decide the outcome.
  auto document = [](long long build, long long minBuild) {
    auto entry = platformEntry();
    entry["build"] = build;
    return signedDocument(payloadWith(entry, std::to_string(minBuild)).dump());
  };
  const struct {
    const char* name;
    std::optional<ReleaseJson> document;
    // The values are the installed build, the store flag and the platform key, in that order.
    UpdateContext context;
    bool offered;
    bool required;
  } cases[] = {
      {"newer build", document(2028, 0), {2027, false, "linux-x86_64"}, true, false},
      {"same build, minBuild above",
       document(2027, 2028),
       {2027, false, "linux-x86_64"},
       false,
       true},
      {"newer and required", document(2030, 2029), {2027, false, "linux-x86_64"}, true, true},
      {"older build", document(2026, 0), {2027, false, "linux-x86_64"}, false, false},
      {"no platform key", document(2030, 2029), {2027, false, ""}, false, false},
      {"other platform", document(2030, 2029), {2027, false, "macos-arm64"}, false, false},
      {"store build", document(2030, 2029), {2027, true, "linux-x86_64"}, false, false},
      {"build 0", document(2030, 2029), {0, false, "linux-x86_64"}, false, false},
      {"no document", std::nullopt, {2027, false, "linux-x86_64"}, false, false},
  };
  // Offered and required are separate answers. With build 2027 installed, a document with build
  // 2027 and minBuild 2028 offers nothing, since 2027 is not newer, yet is required, since 2027 is
  // below 2028. An empty or unlisted platform, a store build or an installed build of 0 turns both
  // off, even for build 2030 with minBuild 2029.
  for (const auto& c : cases) {
    const AppUpdate update = appUpdate(c.document, c.context, pinnedUpdateKeys());
    EXPECT_EQ(update.release.has_value(), c.offered) << c.name;
    EXPECT_EQ(update.required, c.required) << c.name;
  }
}

}  // namespace
}  // namespace karvo
