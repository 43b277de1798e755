// The real proxy core must accept every configuration the builder produces, or the tunnel fails
// at start however well the policy admits it: each built configuration goes through the pinned
// core's own `sing-box check -c FILE`, across the builder's options and the catalogs we serve
// (the catalog test server's default and lab catalogs, and the template shapes of these tests).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "default_catalog.h"
#include "engine/profile_builder.h"
#include "lab_catalog.h"
#include "manifests.h"
#include "policy/check_config.h"
#include "real_core.h"

namespace karvo {
namespace {

using testing::manifestWith;
using testing::realisticTemplate;

const Nat64Prefix kWellKnown{0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};

// "accepted", or what the core said.
std::string coreCheck(const std::string& core, const std::string& configText) {
  char path[] = "/tmp/karvo-core-check.XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  ::close(fd);
  std::ofstream(path) << configText;
  std::string output;
  const std::string command = "'" + core + "' check -c '" + path + "' 2>&1";
  int status = -1;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    status = ::pclose(pipe);
  }
  ::unlink(path);
  return status == 0 ? "accepted" : "refused (" + std::to_string(status) + "): " + output;
}

TEST(RealCoreCheck, CoreAcceptsEveryBuiltConfiguration) {
  NETLAB_REQUIRE_REAL_CORE(core);
  const std::vector<catalogserver::Exit> exits{{"pl-gdansk-1", 20001}, {"ch-zurich", 20002}};
  const std::pair<std::string, AppManifest> catalogs[] = {
      {"default test catalog",
       AppManifest::fromJson(catalogserver::defaultManifest("127.0.0.1", exits))},
      {"lab catalog", AppManifest::fromJson(catalogserver::labManifest())},
      {"realistic template", manifestWith(realisticTemplate())},
      {"trojan with grpc behind a group",
       manifestWith(Json{{"outbounds",
                          {{{"type", "trojan"},
                            {"tag", "p"},
                            {"server", "198.51.100.1"},
                            {"password", "x"},
                            {"tls", {{"enabled", true}, {"server_name", "t.example.test"}}},
                            {"transport", {{"type", "grpc"}, {"service_name", "s"}}}},
                           {{"type", "selector"}, {"tag", "g"}, {"outbounds", {"p"}}}}},
                         {"route", {{"final", "g"}}}})},
  };
  const std::vector<std::string> noAddresses;
  const std::vector<std::string> catalogAddresses{"203.0.113.7/32", "2001:db8::5/128"};
  for (const auto& [name, manifest] : catalogs) {
    for (bool ruDirect : {false, true}) {
      for (const auto* addresses : {&noAddresses, &catalogAddresses}) {
        for (bool nat64 : {false, true}) {
          SCOPED_TRACE(name + ", direct ranges " + (ruDirect ? "on" : "off") + ", " +
                       std::to_string(addresses->size()) + " catalog addresses, NAT64 " +
                       (nat64 ? "on" : "off"));
          const std::string text = ProfileBuilder().buildCompactText(
              manifest, *addresses, "0123456789abcdef0123456789abcdef", {},
              nat64 ? std::optional<Nat64Prefix>(kWellKnown) : std::nullopt, ruDirect);
          EXPECT_EQ(coreCheck(core, text), "accepted");
          auto refused = ostrel::checkConfig(text);
          EXPECT_FALSE(refused) << refused->message();
        }
      }
    }
  }
  // With applications kept out of the tunnel.
  const std::string excluding =
      ProfileBuilder().buildCompactText(manifestWith(realisticTemplate()), catalogAddresses, "s",
                                        {"com.example.bank"}, kWellKnown, true);
  EXPECT_EQ(coreCheck(core, excluding), "accepted");
}

}  // namespace
}  // namespace karvo
