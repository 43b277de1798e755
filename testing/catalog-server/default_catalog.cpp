// The default catalog of the test server.
#include "default_catalog.h"

namespace catalogserver {
namespace {

using Json = nlohmann::ordered_json;

// Builds the test server's default manifest from one fixed table of places. Each row yields a
// location, an outbound with the same tag, and a member of the automatic group. The table order
// links everything: exitTags() returns tags in that order, the caller opens listeners in that
// order, and defaultManifest() pairs ports with rows by index. Routing ends at the selector, which
// starts on the automatic group.
struct Place {
  const char* tag;
  const char* name;
  const char* countryCode;
  const char* city;
};

// The row number becomes the last digit of the outbound's uuid: row 0 ends in 1 and row 6 in 7. A
// tenth row would append two digits and make the last uuid group 13 characters long instead of 12,
// so the table must stay at nine rows or fewer unless that code changes too. Reordering rows
// changes uuids and port pairing.
constexpr Place kPlaces[] = {
    {"pl-gdansk-1", "Poland \xC2\xB7 Gdansk 1", "PL", "Gdansk"},
    {"pl-gdansk-2", "Poland \xC2\xB7 Gdansk 2", "PL", "Gdansk"},
    {"ch-zurich", "Switzerland \xC2\xB7 Zurich", "CH", "Zurich"},
    {"fi-oulu", "Finland \xC2\xB7 Oulu", "FI", "Oulu"},
    {"nl-amsterdam", "Netherlands", "NL", ""},
    {"de-frankfurt", "Germany", "DE", ""},
    {"us-new-york", "United States", "US", ""},
};

}  // namespace

std::vector<std::string> exitTags() {
  std::vector<std::string> tags;
  for (const Place& place : kPlaces) tags.emplace_back(place.tag);
  return tags;
}

Json defaultManifest(const std::string& host, const std::vector<Exit>& exits) {
  Json locations = Json::array();
  Json outbounds = Json::array();
  Json members = Json::array();
  for (size_t i = 0; i < std::size(kPlaces); ++i) {
    const Place& place = kPlaces[i];
    Json location = Json::object();
    location["id"] = place.tag;
    location["name"] = place.name;
    location["countryCode"] = place.countryCode;
    location["outboundTags"] = Json::array({place.tag});
    // The key is left out for a place without a city, rather than written as an empty string.
    if (*place.city) location["city"] = place.city;
    locations.push_back(std::move(location));

    Json outbound = Json::object();
    outbound["type"] = "vless";
    outbound["tag"] = place.tag;
    outbound["server"] = host;
    // Ports are matched by position and the tag in `exits` is not compared. A list shorter than
    // the table gives the remaining outbounds port 0; the lab catalog passes an empty list and
    // then replaces these outbounds.
    outbound["server_port"] = i < exits.size() ? exits[i].port : 0;
    // A fixed, well-formed test identity; these exits proxy nothing.
    outbound["uuid"] = "00000000-0000-4000-8000-00000000000" + std::to_string(i + 1);
    outbounds.push_back(std::move(outbound));
    members.push_back(place.tag);
  }
  // Automatic exit choice: a location without outbound tags selects "auto".
  Json fastest = Json::object();
  fastest["id"] = "fastest";
  fastest["name"] = "Fastest";
  fastest["countryCode"] = "UN";
  fastest["outboundTags"] = Json::array();
  locations.push_back(std::move(fastest));

  Json urltest = Json::object();
  urltest["type"] = "urltest";
  urltest["tag"] = "auto";
  // This is a copy, because the selector below still reads `members`.
  urltest["outbounds"] = members;
  outbounds.push_back(std::move(urltest));
  Json selector = Json::object();
  selector["type"] = "selector";
  selector["tag"] = "karvo";
  // The selector offers the automatic group first and then each single exit, so a client can pin
  // one exit or leave the choice to the group.
  Json selectable = Json::array({"auto"});
  for (const Json& m : members) selectable.push_back(m);
  selector["outbounds"] = std::move(selectable);
  selector["default"] = "auto";
  outbounds.push_back(std::move(selector));

  Json singbox = Json::object();
  singbox["outbounds"] = std::move(outbounds);
  singbox["route"] = Json::object({{"final", "karvo"}});

  Json manifest = Json::object();
  manifest["schema"] = 1;
  Json subscription = Json::object();
  subscription["name"] = "Development";
  subscription["status"] = "active";
  subscription["up"] = 0;
  subscription["down"] = 0;
  subscription["total"] = 107374182400LL;
  subscription["expiresAt"] = 0;
  subscription["resetAt"] = 0;
  manifest["subscription"] = std::move(subscription);
  manifest["locations"] = std::move(locations);
  Json profile = Json::object();
  profile["singboxVersion"] = "1.13.0";
  profile["singbox"] = std::move(singbox);
  manifest["profile"] = std::move(profile);
  manifest["links"] = Json::array();
  manifest["speedTest"] =
      Json::object({{"url", "https://localhost:8443/speedtest"}, {"maxBytes", 10485760}});
  manifest["app"] =
      Json::object({{"minVersion", "1.0.0"}, {"updateUrl", "https://localhost:8443/update"}});
  return manifest;
}

}  // namespace catalogserver
