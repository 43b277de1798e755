// Every configuration the builder produces must be admitted by the daemon's policy, or the tunnel
// could never start: checked here across the builder's options and template shapes.
#include <gtest/gtest.h>

#include "engine/profile_builder.h"
#include "manifests.h"
#include "policy/check_config.h"

namespace karvo {
namespace {

using testing::manifestWith;
using testing::realisticTemplate;

const Nat64Prefix kWellKnown{0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};

std::string admission(const Json& config) {
  auto error = ostrel::checkConfig(config.dump());
  return error ? error->message() : "admitted";
}

TEST(PolicyAdmission, BuiltConfigurationsAreAdmitted) {
  const Json templates[] = {
      realisticTemplate(),
      Json{{"outbounds", {{{"type", "vless"}, {"tag", "p"}, {"server", "203.0.113.5"}}}},
           {"route", {{"final", "p"}}}},
      // Options the policy would refuse (file paths, interfaces) are stripped by the builder.
      Json{{"outbounds",
            {{{"type", "trojan"},
              {"tag", "p"},
              {"server", "198.51.100.1"},
              {"interface_name", "en0"},
              {"tls", {{"certificate_path", "/etc/x.pem"}, {"key_path", "/etc/x.key"}}},
              {"transport", {{"type", "grpc"}, {"service_name", "s"}}}},
             {{"type", "selector"}, {"tag", "g"}, {"outbounds", {"p"}}}}},
           {"route",
            {{"final", "g"},
             {"rules", {{{"ip_cidr", {"10.0.0.0/8"}}, {"outbound", "p"}, {"action", "route"}}}}}}},
  };
  const std::vector<std::string> noAddresses;
  const std::vector<std::string> catalog{"203.0.113.7/32", "2001:db8::5/128"};
  for (size_t t = 0; t < std::size(templates); ++t) {
    AppManifest manifest = manifestWith(templates[t]);
    for (bool ruDirect : {false, true}) {
      for (const auto* addresses : {&noAddresses, &catalog}) {
        for (bool nat64 : {false, true}) {
          SCOPED_TRACE("template " + std::to_string(t) + " ruDirect " + std::to_string(ruDirect) +
                       " catalog " + std::to_string(addresses->size()) + " nat64 " +
                       std::to_string(nat64));
          // A start's own control port, as the app picks one.
          Json config = ProfileBuilder().build(
              manifest, *addresses, "0123456789abcdef0123456789abcdef", {},
              nat64 ? std::optional<Nat64Prefix>(kWellKnown) : std::nullopt, ruDirect,
              chooseControlPort());
          EXPECT_EQ(admission(config), "admitted");
        }
      }
    }
  }
  // The list of excluded applications is admitted as well.
  Json config = ProfileBuilder().build(manifestWith(realisticTemplate()), catalog, "s",
                                       {"com.example.bank"}, kWellKnown, true);
  EXPECT_EQ(admission(config), "admitted");
}

// The app names the daemon's staged rule sets without asking it: both sides must mean the same
// files, for the installed daemon and for its test build under a root, and an app that still
// sends the ranges inline is admitted as well.
TEST(PolicyAdmission, TheDirectRangesNameTheDaemonsStagedRuleSets) {
  const AppManifest manifest = manifestWith(realisticTemplate());
  const std::string root = "/tmp/lab/helper-root";
  std::vector<std::string> underRoot;
  for (const std::string& path : ostrel::installedStagedRuleSets()) {
    underRoot.push_back(root + path);
  }
  for (bool nat64 : {false, true}) {
    SCOPED_TRACE(nat64 ? "NAT64" : "IPv4 only");
    const std::optional<Nat64Prefix> prefix =
        nat64 ? std::optional<Nat64Prefix>(kWellKnown) : std::nullopt;
    EXPECT_EQ(ProfileBuilder::stagedRuleSetPath("", nat64),
              ostrel::installedStagedRuleSets()[nat64 ? 1 : 0]);
    const std::string dev =
        ProfileBuilder(root).buildCompactText(manifest, {}, "s", {}, prefix, true);
    auto refused = ostrel::checkConfig(dev, underRoot);
    EXPECT_FALSE(refused) << refused->message();
    // The installed daemon does not take the test build's files, nor the reverse.
    EXPECT_EQ(admission(Json::parse(dev)),
              "config rejected: route.rule_set local path must be a rule set the daemon staged");
    refused = ostrel::checkConfig(ProfileBuilder().buildCompactText(manifest, {}, "s", {}, prefix,
                                                                     true),
                                  underRoot);
    EXPECT_TRUE(refused);

    Json inlineRanges = ProfileBuilder().build(manifest, {}, "s", {}, prefix, true);
    inlineRanges["route"]["rule_set"] = ProfileBuilder::ruDirectRuleSets(nat64);
    EXPECT_EQ(admission(inlineRanges), "admitted");
  }
}

TEST(PolicyAdmission, TheCheckIsRealForThisConfiguration) {
  // The same configuration with one of the builder's guarantees broken is refused, so the
  // admissions above mean something.
  Json config =
      ProfileBuilder().build(manifestWith(realisticTemplate()), {}, "s", {}, std::nullopt, false);
  config["outbounds"][2]["tls"]["certificate_path"] = "/etc/x.pem";
  EXPECT_EQ(admission(config), "config rejected: outbounds.certificate_path is not allowed");
}

}  // namespace
}  // namespace karvo
