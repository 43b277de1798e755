// Throughput of the configuration policy on a large admitted configuration: about 4 MiB with
// thousands of outbounds (nested tls and transport objects) and an inline rule set of 25,000
// CIDRs. Reported as bytes per second.
#include "policy/check_config.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

// Builds the JSON text by plain concatenation, so the order of the appends is the order of the
// document, and each piece must close exactly what the pieces before it left open.
std::string bigConfig() {
  std::string c = R"({"log":{"level":"warn","timestamp":true},"dns":{"servers":[)"
                  R"({"type":"https","tag":"remote","server":"1.1.1.1","detour":"karvo"},)"
                  R"({"type":"udp","tag":"local","server":"9.9.9.9"}],"final":"remote"},)"
                  R"("inbounds":[{"type":"tun","tag":"tun-in","address":["172.19.0.1/30"],)"
                  R"("auto_route":true,"strict_route":true,"stack":"system"}],"outbounds":[)";
  c += R"({"type":"selector","tag":"karvo","outbounds":["auto")";
  const int exits = 7300;
  // The list already holds "auto", so each tag brings its own leading comma. The loop below
  // defines outbounds under these same tags, hence the shared bound.
  for (int i = 0; i < exits; ++i) c += ",\"exit-" + std::to_string(i) + "\"";
  c += R"(]},{"type":"urltest","tag":"auto","outbounds":["exit-0","exit-1"],"interval":"3m"})";
  for (int i = 0; i < exits; ++i) {
    std::string n = std::to_string(i);
    // The last uuid group needs twelve digits: seven zeros plus 10000 + i, which keeps five digits
    // up to 17299 for i = 7299. Server addresses repeat every 250 entries; tags don't.
    c +=
        R"(,{"type":"vless","tag":"exit-)" + n + R"(","server":"198.51.100.)" +
        std::to_string(i % 250 + 1) + R"(","server_port":443,"uuid":"9f1c0b6e-2a55-4f0e-8f3a-)" +
        "0000000" + std::to_string(10000 + i) +
        R"(","flow":"xtls-rprx-vision","tls":{"enabled":true,"server_name":"exit)" + n +
        R"(.example.net","utls":{"enabled":true,"fingerprint":"chrome"},"reality":{"enabled":true,)"
        R"("public_key":"jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0","short_id":"0123abcd"}},)"
        R"("transport":{"type":"ws","path":"/ws/)" +
        n + R"(","headers":{"Host":["cdn.example.net"]},"max_early_data":2048}})";
  }
  c += R"(,{"type":"direct","tag":"direct"}],"route":{"rules":[{"action":"sniff"},)"
       R"({"protocol":"dns","action":"hijack-dns"},{"rule_set":"ru-direct","outbound":"direct"}],)"
       R"("rule_set":[{"type":"inline","tag":"ru-direct","rules":[{"ip_cidr":[)";
  for (int i = 0; i < 25000; ++i) {
    if (i) c += ",";
    c += "\"" + std::to_string(10 + i / 65536 % 200) + "." + std::to_string(i / 256 % 256) + "." +
         std::to_string(i % 256) + ".0/24\"";
  }
  c += R"(]}]}],"final":"karvo","auto_detect_interface":true},)"
       R"("experimental":{"clash_api":{"external_controller":"127.0.0.1:9090","secret":"s"}}})";
  return c;
}

void BM_CheckConfig(benchmark::State& state) {
  // Static, because the library may call this function several times while settling the iteration
  // count.
  static const std::string config = bigConfig();
  // Checked once untimed, so that a refused configuration is reported as an error instead of being
  // measured.
  if (ostrel::MaybeError e = ostrel::checkConfig(config)) {
    state.SkipWithError(e->message().c_str());
    return;
  }
  for (auto _ : state) {
    ostrel::MaybeError e = ostrel::checkConfig(config);
    // Keeps the compiler from dropping the unused result.
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(config.size()));
  state.counters["config_bytes"] = static_cast<double>(config.size());
}
BENCHMARK(BM_CheckConfig)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
