// The public connectivity-check endpoints the probes test through the tunnel. Each answers a
// plain GET with 204 and an empty body. Tests point the probes at their own servers through the
// probes' settings, never by changing these.
#pragma once

#include <QUrl>
#include <string>
#include <vector>

namespace karvo {

// Two HTTPS URLs with the path "/generate_204" on different hosts, in a fixed order.
[[nodiscard]] const std::vector<QUrl>& exitProbeUrls();
// Their hosts, in the same order (the diagnostic report keeps these hosts in its text).
[[nodiscard]] std::vector<std::string> exitProbeHosts();

}  // namespace karvo
