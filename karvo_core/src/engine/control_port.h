// The port of the core's control API. Every start of the core gets a port of its own, free on
// 127.0.0.1 when it is chosen, instead of one fixed port that another local user could bind
// first and wait on (the clients still check who holds it before they send the secret; see
// net/loopback_peer.h). The kernel hands out ports from its unprivileged range.
#pragma once

#include <cstdint>

namespace karvo {

// The port of configurations built without a choice (tools, tests, older stored profiles).
inline constexpr uint16_t kDefaultControlPort = 9090;
// The lowest port the daemon admits for the controller.
inline constexpr uint16_t kMinControlPort = 1024;

// A port free on 127.0.0.1 right now, as the kernel hands out for a bind to port 0 (from its
// ephemeral range); kDefaultControlPort when none can be had at or above kMinControlPort.
[[nodiscard]] uint16_t chooseControlPort();

}  // namespace karvo
