// The lab catalog: the default catalog's subscription and settings with locations and outbounds
// that point at the exits of the network lab (testing/netlab), so a profile built from it makes a
// tunnel that carries traffic inside the lab.
#pragma once

#include <nlohmann/json.hpp>

namespace catalogserver {

// Locations "Lab exit A", "Lab exit B", "Lab dead exit" and "Fastest"; a vless outbound per lab
// exit, an urltest group "auto" over the live exits that probes the lab's target, and the
// selector "karvo" (route.final) starting on exit A.
[[nodiscard]] nlohmann::ordered_json labManifest();

}  // namespace catalogserver
