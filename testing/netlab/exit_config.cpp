// The exit core's configuration for the lab.
#include <nlohmann/json.hpp>
#include <string>

#include "lab.h"
#include "lab_topology.h"

namespace netlab {

// Builds one inbound, one outbound and one rule per live exit, tied together by tags derived from
// the exit's own tag.
std::string exitCoreConfig() {
  using Json = nlohmann::ordered_json;
  Json inbounds = Json::array();
  Json outbounds = Json::array();
  Json rules = Json::array();
  for (const LabExit& exit : kExits) {
    if (!exit.live) continue;
    const std::string in = std::string(exit.tag) + "-in";
    const std::string out = std::string(exit.tag) + "-out";
    inbounds.push_back({{"type", "vless"},
                        {"tag", in},
                        {"listen", exit.address},
                        {"listen_port", exit.port},
                        {"users", Json::array({{{"uuid", exit.uuid}}})}});
    // Binding to the exit's own address makes its traffic leave with that source, so the far end
    // can tell exits apart.
    outbounds.push_back({{"type", "direct"}, {"tag", out}, {"inet4_bind_address", exit.address}});
    rules.push_back({{"inbound", Json::array({in})}, {"outbound", out}});
  }
  Json config = Json::object();
  config["log"] = {{"level", "warn"}};
  config["inbounds"] = std::move(inbounds);
  config["outbounds"] = std::move(outbounds);
  // The fallback names the first exit's outbound, which the loop adds only if that exit is live,
  // so the first exit must stay live.
  config["route"] = {{"rules", std::move(rules)}, {"final", std::string(kExits[0].tag) + "-out"}};
  return config.dump(2);
}

}  // namespace netlab
