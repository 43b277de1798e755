// The engine's compact text of a configuration is exactly the written tree, with the direct-range
// rule sets spliced in, also when a template tries to imitate the splice marker.
#include <gtest/gtest.h>

#include "engine/profile_builder.h"
#include "manifests.h"

namespace karvo {
namespace {

TEST(ProfileBuilderText, EqualsTheWrittenTree) {
  const AppManifest manifest = testing::manifestWith(testing::realisticTemplate());
  const Nat64Prefix prefix{0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<std::string> catalog{"203.0.113.7/32"};
  ProfileBuilder builder;
  for (bool ruDirect : {true, false}) {
    for (const auto& nat64 : {std::optional<Nat64Prefix>(), std::optional<Nat64Prefix>(prefix)}) {
      SCOPED_TRACE(::testing::Message() << "ruDirect " << ruDirect << " nat64 " << nat64.has_value());
      EXPECT_EQ(builder.buildCompactText(manifest, catalog, "secret", {"com.example"}, nat64,
                                         ruDirect),
                builder.build(manifest, catalog, "secret", {"com.example"}, nat64, ruDirect).dump());
    }
  }
}

TEST(ProfileBuilderText, ATemplateCarryingTheMarkerIsWrittenTheLongWay) {
  Json templ = testing::realisticTemplate();
  // The marker's text as a rule's outbound-independent value that survives sanitizing: the route
  // rules come after the rule sets in the written text.
  templ["route"]["rules"].push_back(
      Json{{"domain_suffix", Json::array({"\x01karvo-rule-sets\x01"})}, {"outbound", "karvo"}});
  const AppManifest manifest = testing::manifestWith(templ);
  ProfileBuilder builder;
  const std::string text = builder.buildCompactText(manifest, {}, "s", {}, std::nullopt, true);
  EXPECT_EQ(text, builder.build(manifest, {}, "s", {}, std::nullopt, true).dump());
  EXPECT_NE(text.find("karvo-ru-ips"), std::string::npos);
}

}  // namespace
}  // namespace karvo
