// The catalog the test server answers every ordinary key with: eight locations whose outbounds
// point at TCP listeners on the test machine, in the manifest format the client reads.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace catalogserver {

struct Exit {
  std::string tag;
  uint16_t port = 0;  // the TCP listener this exit's outbound points at
};

// The exit tags, in the order of their locations.
[[nodiscard]] std::vector<std::string> exitTags();

// The manifest object: `exits` gives each exit tag its listener on `host`.
[[nodiscard]] nlohmann::ordered_json defaultManifest(const std::string& host,
                                                     const std::vector<Exit>& exits);

}  // namespace catalogserver
