// Building a realistic profile (50 locations, 150 proxy outbounds, the full direct-range list)
// and writing it as compact JSON, as the tunnel controller does before every connect.
#include <benchmark/benchmark.h>

#include "engine/profile_builder.h"

namespace {

using karvo::Json;

Json realisticManifest() {
  Json outbounds = Json::array();
  // The selector starts with the urltest group and then takes the 150 proxies, 151 members in all.
  // The urltest list holds the proxies alone, so that group does not contain itself.
  Json selectorMembers = Json::array({"auto"});
  Json urltestMembers = Json::array();
  Json locations = Json::array();
  // The index i picks the type here and the credentials further down, so a new order must be
  // matched there: index 0 is the one that gets uuid and flow.
  const char* types[] = {"vless", "trojan", "hysteria2"};
  // The loop count also feeds the third part of each server address, which must stay below 256;
  // the last address is 198.51.49.12.
  for (int loc = 0; loc < 50; ++loc) {
    Json tags = Json::array();
    for (int i = 0; i < 3; ++i) {
      // The tag ties the parts together: the same string goes into the outbound, its location's
      // outboundTags and both group lists. Location 7 yields loc7-0, loc7-1 and loc7-2.
      std::string tag = "loc" + std::to_string(loc) + "-" + std::to_string(i);
      Json o = {{"type", types[i]},
                {"tag", tag},
                {"server", "198.51." + std::to_string(loc) + "." + std::to_string(10 + i)},
                {"server_port", 443},
                {"domain_resolver", "local"},
                {"tls",
                 {{"enabled", true},
                  {"server_name", tag + ".example.test"},
                  {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}},
                  {"reality", {{"enabled", true}, {"public_key", "pk"}, {"short_id", "ab"}}}}}};
      if (i == 0) {
        o["uuid"] = "11111111-2222-3333-4444-555555555555";
        o["flow"] = "xtls-rprx-vision";
      } else {
        o["password"] = "secret-" + tag;
      }
      outbounds.push_back(std::move(o));
      tags.push_back(tag);
      selectorMembers.push_back(tag);
      urltestMembers.push_back(tag);
    }
    locations.push_back({{"id", "loc" + std::to_string(loc)},
                         {"name", "Location " + std::to_string(loc)},
                         {"countryCode", "DE"},
                         {"city", "City"},
                         {"outboundTags", tags}});
  }
  // Added after the loop because the initializer copies the member list: made earlier, the group
  // would lack the proxies. Both inserts go to the front, so the finished array runs karvo, auto,
  // then the 150 proxies, 152 entries.
  outbounds.insert(outbounds.begin(), Json{{"type", "urltest"},
                                           {"tag", "auto"},
                                           {"outbounds", urltestMembers},
                                           {"url", "https://www.gstatic.com/generate_204"},
                                           {"interval", "3m"}});
  outbounds.insert(outbounds.begin(),
                   Json{{"type", "selector"}, {"tag", "karvo"}, {"outbounds", selectorMembers}});

  // The route names must match tags made above: final points to the karvo selector, the .example
  // rule to the auto group.
  Json manifest = {{"schema", 1},
                   {"subscription",
                    {{"name", "n"},
                     {"status", "active"},
                     {"up", 0},
                     {"down", 0},
                     {"total", 0},
                     {"expiresAt", 0},
                     {"resetAt", 0}}},
                   {"locations", locations},
                   {"profile",
                    {{"singboxVersion", "1.13.0"},
                     {"singbox",
                      {{"outbounds", outbounds},
                       {"route",
                        {{"final", "karvo"},
                         {"rules", {{{"domain_suffix", {".example"}}, {"outbound", "auto"}}}}}}}}}},
                   {"links", Json::array()},
                   {"speedTest", {{"url", "https://example.test/s"}, {"maxBytes", 1}}},
                   {"app", {{"minVersion", "1.0.0"}, {"updateUrl", "https://example.test/u"}}}};
  return manifest;
}

// Times the text building on a warm builder. The manifest is parsed before the loop, so fromJson
// is not in the figure. The framework may call this function several times while it settles on an
// iteration count, and each call sets up and warms its own builder.
void BM_BuildAndSerialize(benchmark::State& state) {
  const karvo::AppManifest manifest = karvo::AppManifest::fromJson(realisticManifest());
  const karvo::Nat64Prefix prefix{0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<std::string> catalog{"203.0.113.7/32", "2001:db8::5/128"};
  karvo::ProfileBuilder builder;
  // First use splits the list and writes the rule sets' text once.
  (void)builder.buildCompactText(manifest, catalog, "s", {}, prefix, true);
  for (auto _ : state) {
    std::string text = builder.buildCompactText(manifest, catalog,
                                                "0123456789abcdef0123456789abcdef", {}, prefix, true);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_BuildAndSerialize)->Unit(benchmark::kMillisecond);

// The tree built and written the long way, for comparison with the spliced text above.
void BM_BuildTreeThenDump(benchmark::State& state) {
  // Manifest, prefix, catalog and the 32-character string in the loop equal those of
  // BM_BuildAndSerialize; change them in both, or the two times stop being comparable.
  const karvo::AppManifest manifest = karvo::AppManifest::fromJson(realisticManifest());
  const karvo::Nat64Prefix prefix{0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<std::string> catalog{"203.0.113.7/32", "2001:db8::5/128"};
  karvo::ProfileBuilder builder;
  // No untimed call comes first here, so whatever the builder does on first use counts in the
  // time, spread over the iterations.
  for (auto _ : state) {
    Json config =
        builder.build(manifest, catalog, "0123456789abcdef0123456789abcdef", {}, prefix, true);
    std::string text = config.dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_BuildTreeThenDump)->Unit(benchmark::kMillisecond);

// The same without the direct ranges: shows how much of the time the 40,000-entry list takes.
void BM_BuildAndSerializeWithoutDirectRanges(benchmark::State& state) {
  const karvo::AppManifest manifest = karvo::AppManifest::fromJson(realisticManifest());
  const std::vector<std::string> catalog{"203.0.113.7/32", "2001:db8::5/128"};
  karvo::ProfileBuilder builder;
  for (auto _ : state) {
    // Compare this with BM_BuildTreeThenDump, which takes the same build and dump route. Two
    // arguments differ, the missing NAT64 prefix and the false flag, so the gap covers both.
    Json config = builder.build(manifest, catalog, "0123456789abcdef0123456789abcdef", {},
                                std::nullopt, false);
    std::string text = config.dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_BuildAndSerializeWithoutDirectRanges)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main(), which reads the benchmark flags and runs what the BENCHMARK lines registered
// during static initialization; a program can have it once.
BENCHMARK_MAIN();
