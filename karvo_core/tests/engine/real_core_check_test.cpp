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

// Runs `command` through the shell; its output, or empty when it succeeded silently.
std::string run(const std::string& command) {
  std::string output;
  int status = -1;
  if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    status = ::pclose(pipe);
  }
  return status == 0 ? output : "failed (" + std::to_string(status) + "): " + output;
}

// The core opens the rule set files a configuration names: they are compiled here under a root
// from the same ranges, as the daemon compiles them under its own.
class StagedRuleSets {
 public:
  explicit StagedRuleSets(const std::string& core) {
    char pattern[] = "/tmp/karvo-staged.XXXXXX";
    if (::mkdtemp(pattern)) root_ = pattern;
    for (bool withIpv6 : {false, true}) {
      const std::string path = ProfileBuilder::stagedRuleSetPath(root_, withIpv6);
      const std::string dir = path.substr(0, path.rfind('/'));
      const std::string source = dir + "/source.json";
      EXPECT_EQ(run("mkdir -p '" + dir + "'"), "");
      const Json ruleSet = ProfileBuilder::ruDirectRuleSets(withIpv6)[0];
      std::ofstream(source) << Json{{"version", 2}, {"rules", ruleSet["rules"]}}.dump();
      EXPECT_EQ(run("'" + core + "' rule-set compile -o '" + path + "' '" + source + "'"), "");
      paths_.push_back(path);
    }
  }
  ~StagedRuleSets() {
    if (!root_.empty()) (void)run("rm -rf '" + root_ + "'");
  }
  StagedRuleSets(const StagedRuleSets&) = delete;
  StagedRuleSets& operator=(const StagedRuleSets&) = delete;

  [[nodiscard]] const std::string& root() const { return root_; }
  [[nodiscard]] const std::vector<std::string>& paths() const { return paths_; }

 private:
  std::string root_;
  std::vector<std::string> paths_;
};

TEST(RealCoreCheck, CoreAcceptsEveryBuiltConfiguration) {
  NETLAB_REQUIRE_REAL_CORE(core);
  const StagedRuleSets staged(core);
  ASSERT_FALSE(staged.root().empty());
  const ProfileBuilder builder(staged.root());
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
          const std::string text = builder.buildCompactText(
              manifest, *addresses, "0123456789abcdef0123456789abcdef", {},
              nat64 ? std::optional<Nat64Prefix>(kWellKnown) : std::nullopt, ruDirect);
          EXPECT_EQ(coreCheck(core, text), "accepted");
          auto refused = ostrel::checkConfig(text, staged.paths());
          EXPECT_FALSE(refused) << refused->message();
        }
      }
    }
  }
  // With applications kept out of the tunnel.
  const std::string excluding =
      builder.buildCompactText(manifestWith(realisticTemplate()), catalogAddresses, "s",
                               {"com.example.bank"}, kWellKnown, true);
  EXPECT_EQ(coreCheck(core, excluding), "accepted");
}

}  // namespace
}  // namespace karvo
