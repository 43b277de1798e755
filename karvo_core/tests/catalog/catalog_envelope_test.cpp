// Catalog claims, their binding to the signing key, version ordering and freshness.
#include "catalog/catalog_envelope.h"

#include <gtest/gtest.h>
#include <karvo_build_settings.h>

#include <chrono>
#include <optional>
#include <string>

#include "catalog/catalog_freshness.h"
#include "catalog/catalog_verifier.h"
#include "config/catalog_keys.h"
#include "test_support.h"

namespace karvo {
namespace {

using nlohmann::ordered_json;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using test::refusalOf;

// The accepted baseline that the tests below copy and then change in one or two members, so that a
// refusal can be traced to that change. The member "extra" shows that unknown members are ignored.
ordered_json validPayload() {
  return ordered_json::parse(R"({
    "catalog": {"locations": [{"name": "A"}]},
    "issuer": "karvo", "trustDomain": "karvo.test", "catalogId": "main",
    "securityEpoch": 2, "catalogSequence": 41,
    "issuedAt": 1765765714123, "expiresAt": 1766000000000, "extra": "ignored"})");
}

// Turns the outcome into text, so that a table can compare "accepted" and the refusals in the same
// way. The claims themselves are dropped.
std::string claimsRefusal(const ordered_json& payload) {
  return refusalOf([&] { (void)CatalogClaims::fromPayload(payload); });
}

TEST(CatalogClaims, ReadsEveryMember) {
  const CatalogClaims claims = CatalogClaims::fromPayload(validPayload());
  EXPECT_EQ(claims.issuer, "karvo");
  EXPECT_EQ(claims.trustDomain, "karvo.test");
  EXPECT_EQ(claims.version, (CatalogVersion{"main", 2, 41}));
  // The trailing 123 shows that the milliseconds survive; a conversion through whole seconds would
  // lose them.
  EXPECT_EQ(claims.issuedAt.time_since_epoch(), std::chrono::milliseconds(1765765714123));
  // ASSERT ends the test here when the value is absent, before the next line dereferences it.
  ASSERT_TRUE(claims.expiresAt);
  EXPECT_EQ(claims.expiresAt->time_since_epoch(), std::chrono::milliseconds(1766000000000));
  ASSERT_TRUE(claims.catalog);
  // Comparing the dumped text checks member order as well as content, since ordered_json keeps the
  // order of the input.
  EXPECT_EQ(claims.catalog->dump(), R"({"locations":[{"name":"A"}]})");
}

// One row of the refusal table. The name becomes part of the test's name, so it must be unique and
// use only letters, digits and underscores.
struct ClaimCase {
  const char* name;
  std::function<void(ordered_json&)> change;
  std::string expected;  // "accepted" or the refusal's text form
};

class ClaimCases : public ::testing::TestWithParam<ClaimCase> {};

TEST_P(ClaimCases, DecidesAsExpected) {
  // Each case starts from a new payload, so changes do not carry over to the next one.
  ordered_json payload = validPayload();
  GetParam().change(payload);
  EXPECT_EQ(claimsRefusal(payload), GetParam().expected);
}

const std::string kNoCatalog = "payloadJson: the payload carries no catalog document";
// The expected text for a text member that is absent, empty or of another type: the number 1 as
// issuer gives the same words as "".
std::string empty(const char* n) {
  return std::string("payloadJson: the payload field ") + n + " is missing or empty";
}
// The expected text for a number member that is absent, null, negative or given as text.
std::string counter(const char* n) {
  return std::string("payloadJson: the payload field ") + n + " is missing or not a counter";
}
// The expected text for a number that is a valid counter but lies beyond the accepted time range.
std::string time(const char* n) {
  return std::string("payloadJson: the payload field ") + n +
         " is not a time this client can represent";
}

// Besides single faults, the table pins the order of the checks: an empty object lacks every
// member, yet the refusal names the catalog. The time limit is tested on both sides:
// 8640000000000000 ms is accepted and one more is refused. In microseconds the limit is 8.64e18,
// still below the int64 maximum of about 9.22e18.
INSTANTIATE_TEST_SUITE_P(
    Members, ClaimCases,
    ::testing::Values(
        ClaimCase{"noCatalog", [](auto& p) { p.erase("catalog"); }, kNoCatalog},
        ClaimCase{"catalogList", [](auto& p) { p["catalog"] = ordered_json::array(); }, kNoCatalog},
        ClaimCase{"onlyTheCatalogMissing", [](auto& p) { p = ordered_json::object(); }, kNoCatalog},
        ClaimCase{"emptyIssuer", [](auto& p) { p["issuer"] = ""; }, empty("issuer")},
        ClaimCase{"issuerNumber", [](auto& p) { p["issuer"] = 1; }, empty("issuer")},
        ClaimCase{"noTrustDomain", [](auto& p) { p.erase("trustDomain"); }, empty("trustDomain")},
        ClaimCase{"emptyCatalogId", [](auto& p) { p["catalogId"] = ""; }, empty("catalogId")},
        ClaimCase{"textsBeforeCounters",
                  [](auto& p) {
                    // Two faults at once: the refusal names catalogId, so this text member is
                    // checked before the epoch counter.
                    p["catalogId"] = "";
                    p["securityEpoch"] = -1;
                  },
                  empty("catalogId")},
        ClaimCase{"negativeEpoch", [](auto& p) { p["securityEpoch"] = -1; },
                  counter("securityEpoch")},
        ClaimCase{"sequenceText", [](auto& p) { p["catalogSequence"] = "7"; },
                  counter("catalogSequence")},
        ClaimCase{"noIssuedAt", [](auto& p) { p.erase("issuedAt"); }, counter("issuedAt")},
        ClaimCase{"issuedAtNull", [](auto& p) { p["issuedAt"] = nullptr; }, counter("issuedAt")},
        ClaimCase{"zeroCounters",
                  [](auto& p) {
                    // Zero is a valid counter and a valid issue time; only negative numbers fall
                    // outside.
                    p["securityEpoch"] = 0;
                    p["catalogSequence"] = 0;
                    p["issuedAt"] = 0;
                  },
                  "accepted"},
        ClaimCase{"latestIssuedAt", [](auto& p) { p["issuedAt"] = 8640000000000000; }, "accepted"},
        ClaimCase{"issuedAtPastRange", [](auto& p) { p["issuedAt"] = 8640000000000001; },
                  time("issuedAt")},
        ClaimCase{"countersBeforeTime",
                  [](auto& p) {
                    // This issuedAt is a valid counter but too late as a time. The refusal names
                    // catalogSequence, so that counter is checked before issuedAt is converted to
                    // a time.
                    p["issuedAt"] = 8640000000000001;
                    p["catalogSequence"] = -1;
                  },
                  counter("catalogSequence")},
        ClaimCase{"expiresAtNegative", [](auto& p) { p["expiresAt"] = -5; }, counter("expiresAt")},
        ClaimCase{"expiresAtText", [](auto& p) { p["expiresAt"] = "soon"; }, counter("expiresAt")},
        ClaimCase{"expiresAtPastRange", [](auto& p) { p["expiresAt"] = 8640000000000001; },
                  time("expiresAt")}),
    [](const auto& info) { return std::string(info.param.name); });

// These three forms mean that the catalog has no expiry. issuedAt is stricter, as the table above
// refuses it when absent or null, and a negative expiresAt is refused too.
TEST(CatalogClaims, NoExpiryWhenAbsentNullOrZero) {
  for (const char* form : {"absent", "null", "zero"}) {
    ordered_json payload = validPayload();
    if (std::string(form) == "absent") payload.erase("expiresAt");
    if (std::string(form) == "null") payload["expiresAt"] = nullptr;
    if (std::string(form) == "zero") payload["expiresAt"] = 0;
    EXPECT_FALSE(CatalogClaims::fromPayload(payload).expiresAt) << form;
  }
}

TEST(CatalogVersion, OrdersWithinOneLine) {
  struct Row {
    CatalogVersion a, b;
    bool older;
  };
  // The epoch outranks the sequence: epoch 1 with sequence 9 is older than epoch 2 with sequence
  // 0. Equal versions are not older, and versions with different catalog ids are never older than
  // each other, even at 1/1 against 9/9.
  const Row rows[] = {
      {{"A", 1, 9}, {"A", 2, 0}, true},  {{"A", 2, 0}, {"A", 1, 9}, false},
      {{"A", 1, 5}, {"A", 1, 5}, false}, {{"A", 1, 1}, {"B", 9, 9}, false},
      {{"A", 1, 4}, {"A", 1, 5}, true},  {{"A", 1, 6}, {"A", 1, 5}, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.a.isOlderThan(row.b), row.older)
        << row.a.catalogId << row.a.securityEpoch << "/" << row.a.catalogSequence << " vs "
        << row.b.catalogId << row.b.securityEpoch << "/" << row.b.catalogSequence;
  }
}

TEST(CatalogFreshness, AssessesAgeExpiryAndClock) {
  // A fixed instant, 56 years of 365 days after the epoch, keeps the rows independent of the real
  // clock.
  const CatalogTime now{std::chrono::hours(24 * 365 * 56)};
  // The smallest step used here, to test just beside a limit.
  const microseconds us{1};
  using Opt = std::optional<CatalogTime>;
  struct Row {
    const char* name;
    Opt expiresAt, fetchedAt;
    CatalogTime issuedAt;
    CatalogFreshnessState expected;
  };
  const auto fresh = CatalogFreshnessState{CatalogFreshness::fresh, false};
  const auto stale = CatalogFreshnessState{CatalogFreshness::stale, false};
  const auto expired = CatalogFreshnessState{CatalogFreshness::expired, false};
  // Age counts from the earlier of issue and fetch: a fetch two hours ago makes a catalog issued a
  // minute ago stale, and a recent fetch does not make an old one fresh. Stale begins at exactly
  // 60 minutes. Expiry has 24 hours of grace, with the last instant included. An issue time more
  // than 24 hours ahead sets the state's second member, and then a passed expiry no longer counts.
  const Row rows[] = {
      {"issued59MinutesAgo", {}, {}, now - minutes(59), fresh},
      {"issued60MinutesAgo", {}, {}, now - minutes(60), stale},
      {"justUnderAnHour", {}, {}, now - minutes(60) + us, fresh},
      {"issuedInTheFutureWithinADay", {}, {}, now + hours(23), fresh},
      {"issued25HoursAhead", now - hours(48), {}, now + hours(25), {CatalogFreshness::fresh, true}},
      {"exactlyADayAheadIsAJudgeableClock", {}, {}, now + hours(24), fresh},
      {"expired24HoursAgo", now - hours(24), {}, now - minutes(5), fresh},
      {"expired24HoursAndAMicrosecondAgo", now - hours(24) - us, {}, now - minutes(5), expired},
      {"expiredOutranksStale", now - hours(48), {}, now - hours(72), expired},
      {"olderFetchMakesStale", {}, now - hours(2), now - minutes(1), stale},
      {"newerFetchDoesNotRejuvenate", {}, now - minutes(1), now - hours(2), stale},
      {"fetchInTheFuture", {}, now + hours(1), now - minutes(10), fresh},
      {"expiryInTheFuture", now + hours(1), {}, now - minutes(10), fresh},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(kCatalogFreshnessPolicy.assess(row.expiresAt, row.fetchedAt, row.issuedAt, now),
              row.expected)
        << row.name;
  }
  EXPECT_EQ(catalogFreshnessName(CatalogFreshness::fresh), "fresh");
  EXPECT_EQ(catalogFreshnessName(CatalogFreshness::stale), "stale");
  EXPECT_EQ(catalogFreshnessName(CatalogFreshness::expired), "expired");
}

// Uses the ends of the int64 range, where a plain subtraction would overflow: the distance between
// them is 2^64-1 microseconds, while int64 ends at 2^63-1.
TEST(CatalogFreshness, ExtremeInstantsDoNotOverflow) {
  const CatalogTime earliest{microseconds(std::numeric_limits<int64_t>::min())};
  const CatalogTime latest{microseconds(std::numeric_limits<int64_t>::max())};
  // The clock stands at the earliest instant and the issue time at the latest, so the issue lies
  // far ahead and only the clock flag is set.
  EXPECT_EQ(kCatalogFreshnessPolicy.assess(earliest, {}, latest, earliest),
            (CatalogFreshnessState{CatalogFreshness::fresh, true}));
  // The reverse: everything lies at the earliest instant and the clock at the latest, so expiry
  // wins over mere age.
  EXPECT_EQ(kCatalogFreshnessPolicy.assess(earliest, earliest, earliest, latest),
            (CatalogFreshnessState{CatalogFreshness::expired, false}));
}

// Runs the whole envelope check against the development store and gives the outcome as text, as
// claimsRefusal does for the claims alone.
std::string verifyCatalog(const std::string& envelope) {
  return refusalOf([&] { (void)verifyCatalogEnvelope(envelope, test::devStore()); });
}

TEST(CatalogEnvelope, BindsClaimsToTheSigningKey) {
  // Shows first that the unchanged payload passes, so the refusals below come from the changes
  // made to it.
  EXPECT_EQ(verifyCatalog(test::envelopeOf(validPayload().dump())), "accepted");
  const VerifiedCatalog verified =
      verifyCatalogEnvelope(test::envelopeOf(validPayload().dump()), test::devStore());
  EXPECT_EQ(verified.claims.version, (CatalogVersion{"main", 2, 41}));

  const std::string identity =
      "identity: the signing key may not speak for that issuer or trust domain";
  // Both values are known to the key but stand in each other's member, so a check that only looked
  // for them anywhere would wrongly pass.
  ordered_json swapped = validPayload();
  swapped["issuer"] = "karvo.test";
  swapped["trustDomain"] = "karvo";
  EXPECT_EQ(verifyCatalog(test::envelopeOf(swapped.dump())), identity);
  // One capital letter is enough for a refusal: the trust domain is compared by exact case.
  ordered_json otherCase = validPayload();
  otherCase["trustDomain"] = "Karvo.test";
  EXPECT_EQ(verifyCatalog(test::envelopeOf(otherCase.dump())), identity);

  // Claims are read before the identity is compared; the signature before either.
  ordered_json noCatalog = validPayload();
  noCatalog.erase("catalog");
  // The payload now has two faults, and the expected text names the missing catalog, not the
  // foreign issuer.
  noCatalog["issuer"] = "someone else";
  EXPECT_EQ(verifyCatalog(test::envelopeOf(noCatalog.dump())), kNoCatalog);
  catalogsign::EnvelopeRecipe recipe;
  recipe.header = test::profileHeader();
  // Reuses the swapped payload, which would fail on identity, so the signature refusal shows that
  // this check comes first.
  recipe.payload = swapped.dump();
  recipe.corruptSignature = true;
  EXPECT_EQ(verifyCatalog(catalogsign::makeEnvelope(test::devKey(), recipe)),
            "signature: signature does not verify");
}

TEST(CatalogKeys, HoldsTheBuildsPinnedKey) {
  const CatalogTrustStore& store = catalogKeys();
  // Each call must return the same object, not a new store.
  EXPECT_EQ(&store, &catalogKeys());
  const TrustedCatalogKey* key = store.find(std::string(settings::catalogKeyKid));
  // Ends the test when the pinned key id is not found, since the lines below read through the
  // pointer.
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->issuer, settings::catalogKeyIssuer);
  EXPECT_EQ(key->trustDomain, settings::catalogTrustDomain);
  EXPECT_EQ(key->jwk.at("kty"), "EC");
  EXPECT_EQ(key->jwk.at("crv"), "P-256");
  // The id is held both in the entry and inside its JWK, and the two must agree.
  EXPECT_EQ(key->jwk.at("kid"), key->kid);
  EXPECT_EQ(key->jwk.at("x"), settings::catalogKeyX);
  EXPECT_EQ(key->jwk.at("y"), settings::catalogKeyY);
  // The development settings pin testing/keys/catalog-signing.pem; a release settings file pins
  // the operator's key, whose private half no test has.
  if (settings::catalogKeyX != test::devKey().x()) {
    // The comparisons above have already run and still count; only the signing round trip below is
    // left out, as it needs the development key's private half.
    GTEST_SKIP() << "the build pins a key other than the development key";
  }
  ordered_json payload = validPayload();
  // The build's trust domain may differ from the one in the sample payload, so it is put in before
  // signing. The issuer stays "karvo", so the pinned key must carry that issuer for the check to
  // pass.
  payload["trustDomain"] = std::string(settings::catalogTrustDomain);
  const VerifiedCatalog verified =
      verifyCatalogEnvelope(test::envelopeOf(payload.dump()), catalogKeys());
  EXPECT_EQ(verified.claims.trustDomain, settings::catalogTrustDomain);
}

}  // namespace
}  // namespace karvo
