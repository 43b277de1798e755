// The lab catalog; the addresses come from the lab's own topology, never from this machine.
#include "lab_catalog.h"

#include <string>

#include "default_catalog.h"
#include "lab_topology.h"

namespace catalogserver {

// Builds the lab manifest by taking the default one and replacing its locations and its whole
// sing-box template. A single pass over the lab's exit table fills the locations, the outbounds
// and the two group member lists, so their tags agree. The groups are added after the pass, once
// their lists are complete.
nlohmann::ordered_json labManifest() {
  using Json = nlohmann::ordered_json;
  // The default catalog supplies everything but the locations and the template.
  Json manifest = defaultManifest("127.0.0.1", {});

  Json locations = Json::array();
  Json outbounds = Json::array();
  Json live = Json::array();
  Json selectable = Json::array({"auto"});
  for (const netlab::LabExit& exit : netlab::kExits) {
    Json location = Json::object();
    location["id"] = exit.tag;
    location["name"] = exit.name;
    location["countryCode"] = "UN";
    location["outboundTags"] = Json::array({exit.tag});
    locations.push_back(std::move(location));

    Json outbound = Json::object();
    outbound["type"] = "vless";
    outbound["tag"] = exit.tag;
    outbound["server"] = exit.address;
    outbound["server_port"] = exit.port;
    outbound["uuid"] = exit.uuid;
    outbounds.push_back(std::move(outbound));
    // An exit that is not live still gets a location and can be picked by hand, but the automatic
    // group does not include it.
    if (exit.live) live.push_back(exit.tag);
    selectable.push_back(exit.tag);
  }
  Json fastest = Json::object();
  fastest["id"] = "fastest";
  fastest["name"] = "Fastest";
  fastest["countryCode"] = "UN";
  // With no tags, this location stands for the automatic choice, so it names no exit of its own.
  fastest["outboundTags"] = Json::array();
  locations.push_back(std::move(fastest));

  Json urltest = Json::object();
  urltest["type"] = "urltest";
  urltest["tag"] = "auto";
  urltest["outbounds"] = std::move(live);
  // The lab has no internet: probe the lab's own target.
  urltest["url"] = "http://" + std::string(netlab::kTargetAddress) + "/generate_204";
  outbounds.push_back(std::move(urltest));
  Json selector = Json::object();
  selector["type"] = "selector";
  selector["tag"] = "karvo";
  selector["outbounds"] = std::move(selectable);
  // The start is a fixed exit, unlike the default catalog, which starts on the automatic group.
  // This reads the first table entry, so the table must not be empty.
  selector["default"] = netlab::kExits[0].tag;
  outbounds.push_back(std::move(selector));

  manifest["locations"] = std::move(locations);
  manifest["profile"]["singboxVersion"] = "1.14.0";
  // The assignment replaces the default template entirely, including the outbounds with port 0
  // that came from the empty exit list above.
  manifest["profile"]["singbox"] = Json::object(
      {{"outbounds", std::move(outbounds)}, {"route", Json::object({{"final", "karvo"}})}});
  return manifest;
}

}  // namespace catalogserver
