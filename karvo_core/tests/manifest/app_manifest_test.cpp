// Reading the manifest object: required members, their order, and the error texts.
#include "manifest/app_manifest.h"

#include <gtest/gtest.h>

#include <functional>

namespace karvo {
namespace {

// Parses the text anew on each call, so a test may edit its copy without affecting another. As it
// stands it must be accepted by fromJson, since the tests below break or vary it and blame the
// result on that edit alone. The second location leaves out city and has an empty outboundTags
// list, which covers both optional forms next to the fully filled first one.
Json validManifest() {
  return Json::parse(R"({
    "schema": 3,
    "subscription": {"name": "Family", "status": "active", "up": 10, "down": 20,
                     "total": 1000, "expiresAt": 1900000000000, "resetAt": 0},
    "locations": [
      {"id": "de", "name": "Germany", "countryCode": "DE", "outboundTags": ["de-1", "de-2"],
       "city": "Frankfurt"},
      {"id": "auto", "name": "Fastest", "countryCode": "UN", "outboundTags": []}
    ],
    "profile": {"singboxVersion": "1.13.2",
                "singbox": {"outbounds": [{"type": "vless", "tag": "de-1"}],
                            "route": {"final": "de-1"}}},
    "links": ["https://example.test/help"],
    "speedTest": {"url": "https://example.test/100mb", "maxBytes": 1048576},
    "app": {"minVersion": "1.0.0", "updateUrl": "https://example.test/update",
            "release": {"version": "2.0.0", "notes": ["a", "b"]}}
  })");
}

// Turns the outcome into text so that tables can compare it. Only ManifestFormatException is
// caught: any other exception type escaping fromJson fails the test, so a raw JSON library error
// cannot pass for a proper rejection.
std::string errorOf(const Json& manifest) {
  try {
    (void)AppManifest::fromJson(manifest);
  } catch (const ManifestFormatException& e) {
    return e.message();
  }
  // This marker lacks the "manifest field error: " prefix, so it cannot satisfy a check that
  // expects an error.
  return "(accepted)";
}

TEST(AppManifest, ReadsWhatItKeeps) {
  AppManifest m = AppManifest::fromJson(validManifest());
  // Asserted rather than expected, because the lines below index elements 0 and 1.
  ASSERT_EQ(m.locations().size(), 2u);
  const Location& de = m.locations()[0];
  EXPECT_EQ(de.id, "de");
  EXPECT_EQ(de.name, "Germany");
  EXPECT_EQ(de.countryCode, "DE");
  EXPECT_EQ(de.outboundTags, (std::vector<std::string>{"de-1", "de-2"}));
  EXPECT_EQ(de.city, "Frankfurt");
  // With tags present, tag() gives the first one, "de-1" out of "de-1" and "de-2". With an empty
  // list it falls back to the location's id, "auto".
  EXPECT_EQ(de.tag(), "de-1");
  EXPECT_EQ(m.locations()[1].tag(), "auto");
  // An absent city reads as nullopt, not as an empty string.
  EXPECT_EQ(m.locations()[1].city, std::nullopt);
  EXPECT_EQ(m.profile().singboxVersion, "1.13.2");
  EXPECT_EQ(m.profile().singbox, validManifest()["profile"]["singbox"]);
  // The template keeps the catalog's member order.
  EXPECT_EQ(m.profile().singbox.begin().key(), "outbounds");
  // Must hold before the optional is dereferenced on the next line.
  ASSERT_TRUE(m.app().release.has_value());
  // The release object is compared whole with the source JSON, so dropping or converting one of
  // its members would fail here.
  EXPECT_EQ(*m.app().release, validManifest()["app"]["release"]);
}

struct Case {
  const char* name;
  // Receives a fresh valid manifest by reference and changes it in place.
  std::function<void(Json&)> edit;
  const char* error;  // nullptr: accepted; otherwise a text the message must contain
};

// Each row makes one change to a valid manifest. Most members are strict: maxBytes 1.0 is refused
// although its value is whole. City is lenient, and a number there is still accepted. The date
// rows probe the range from both ends: -8640000000000000 passes and 8640000000000001 fails. The
// value 18446744073709551615 does not fit a signed 64-bit integer; narrowed to one it would become
// -1 and slip inside the range, so it has to be caught before any such conversion.
TEST(AppManifest, MemberRules) {
  const Case cases[] = {
      {"links missing", [](Json& m) { m.erase("links"); }, "links"},
      {"speedTest missing", [](Json& m) { m.erase("speedTest"); }, "speedTest"},
      {"schema missing", [](Json& m) { m.erase("schema"); }, "schema"},
      {"schema null", [](Json& m) { m["schema"] = nullptr; }, "schema"},
      {"schema not integer", [](Json& m) { m["schema"] = 1.5; }, "schema"},
      {"subscription missing", [](Json& m) { m.erase("subscription"); }, "subscription"},
      {"minVersion missing", [](Json& m) { m["app"].erase("minVersion"); }, "app.minVersion"},
      {"updateUrl not string", [](Json& m) { m["app"]["updateUrl"] = 1; }, "app.updateUrl"},
      {"release absent", [](Json& m) { m["app"].erase("release"); }, nullptr},
      {"status paused", [](Json& m) { m["subscription"]["status"] = "paused"; },
       "manifest field error: unknown subscription status: paused"},
      {"status expired", [](Json& m) { m["subscription"]["status"] = "expired"; }, nullptr},
      {"status depleted", [](Json& m) { m["subscription"]["status"] = "depleted"; }, nullptr},
      {"expiresAt zero", [](Json& m) { m["subscription"]["expiresAt"] = 0; }, nullptr},
      {"expiresAt string", [](Json& m) { m["subscription"]["expiresAt"] = "0"; },
       "subscription.expiresAt"},
      {"resetAt at the limit", [](Json& m) { m["subscription"]["resetAt"] = -8640000000000000; },
       nullptr},
      {"resetAt past the limit", [](Json& m) { m["subscription"]["resetAt"] = 8640000000000001; },
       "subscription.resetAt"},
      {"expiresAt far past the limit",
       [](Json& m) { m["subscription"]["expiresAt"] = 18446744073709551615ULL; },
       "subscription.expiresAt"},
      {"up not integer", [](Json& m) { m["subscription"]["up"] = "1"; }, "subscription.up"},
      {"city empty", [](Json& m) { m["locations"][0]["city"] = ""; }, nullptr},
      {"city number", [](Json& m) { m["locations"][0]["city"] = 5; }, nullptr},
      {"countryCode missing", [](Json& m) { m["locations"][0].erase("countryCode"); },
       "locations[0].countryCode"},
      {"outboundTags with a number", [](Json& m) { m["locations"][1]["outboundTags"] = {1}; },
       "locations[1].outboundTags[0]"},
      {"outboundTags missing", [](Json& m) { m["locations"][1].erase("outboundTags"); },
       "locations[1].outboundTags"},
      {"location not object", [](Json& m) { m["locations"][1] = "x"; }, "locations[1]"},
      {"no locations", [](Json& m) { m["locations"] = Json::array(); }, nullptr},
      {"locations not list", [](Json& m) { m["locations"] = Json::object(); }, "locations"},
      {"singbox not object", [](Json& m) { m["profile"]["singbox"] = "{}"; }, "profile.singbox"},
      {"link not string", [](Json& m) { m["links"].push_back(3); }, "links[1]"},
      {"maxBytes float", [](Json& m) { m["speedTest"]["maxBytes"] = 1.0; }, "speedTest.maxBytes"},
  };
  for (const Case& c : cases) {
    // Adds the row's name to failure output, as all rows share the same expectations.
    SCOPED_TRACE(c.name);
    Json m = validManifest();
    c.edit(m);
    std::string error = errorOf(m);
    if (!c.error) {
      EXPECT_EQ(error, "(accepted)");
    } else {
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix.
      EXPECT_EQ(error.rfind("manifest field error: ", 0), 0u) << error;
      // A substring is enough here, so a row can give just the member path, such as
      // "locations[0].countryCode", and leave the rest of the wording free.
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

// Breaks five members at once, then repairs them one at a time in the order the reader visits
// them: subscription, location id, location name, links, app. Each expectation relies on the
// repairs above it, so the steps cannot be reordered. Moving a read in fromJson changes which
// error is reported and fails here.
TEST(AppManifest, StopsAtTheFirstErrorInReadingOrder) {
  // Several broken members: the reader reports the one it reaches first.
  Json m = validManifest();
  // The damage is done in the reverse of the reading order, so the errors cannot simply follow the
  // order of the edits.
  m["app"].erase("minVersion");
  m["links"] = 7;
  m["locations"][0].erase("name");
  m["locations"][0]["id"] = 3;
  m["subscription"]["resetAt"] = "soon";
  EXPECT_NE(errorOf(m).find("subscription.resetAt"), std::string::npos);
  m["subscription"]["resetAt"] = 0;
  EXPECT_NE(errorOf(m).find("locations[0].id"), std::string::npos);
  m["locations"][0]["id"] = "x";
  EXPECT_NE(errorOf(m).find("locations[0].name"), std::string::npos);
  m["locations"][0]["name"] = "x";
  EXPECT_NE(errorOf(m).find("links"), std::string::npos);
  m["links"] = Json::array();
  EXPECT_NE(errorOf(m).find("app.minVersion"), std::string::npos);
}

// An array and a null value stand for a root of the wrong type; both must give the usual error
// text instead of a JSON library exception.
TEST(AppManifest, NotAnObject) {
  EXPECT_EQ(errorOf(Json::array()).rfind("manifest field error: ", 0), 0u);
  EXPECT_EQ(errorOf(Json()).rfind("manifest field error: ", 0), 0u);
}

// toString() puts the type name in front, while message(), which errorOf uses, starts directly
// with "manifest field error: ".
TEST(AppManifest, TextForm) {
  ManifestFormatException e("manifest field error: missing schema");
  EXPECT_EQ(e.toString(), "ManifestFormatException: manifest field error: missing schema");
}

}  // namespace
}  // namespace karvo
