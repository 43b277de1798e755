// TCP connect times to the servers of each location, measured without the tunnel's help, so that
// automatic return can tell whether a server is reachable at all.
#pragma once

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/scheduler.h"
#include "manifest/app_manifest.h"

namespace karvo {

using LocationLatencies = std::map<std::string, std::optional<std::chrono::microseconds>>;

class LatencyProbe {
 public:
  static constexpr size_t kMaxCandidates = 3;

  // `connectTimeout` bounds each connect: a server that drops packets costs that long, not the
  // operating system's minutes of SYN retries.
  explicit LatencyProbe(Scheduler& scheduler,
                        std::chrono::milliseconds connectTimeout = std::chrono::seconds(5))
      : _scheduler(&scheduler), _connectTimeout(connectTimeout) {}

  // Every location id of the manifest, mapped to the connect time of its first candidate server
  // that connects, or none. All locations are measured at the same time.
  [[nodiscard]] QCoro::Task<LocationLatencies> measure(AppManifest manifest) const;

  // The servers a location is tried at: "server" and "server_port" of the outbounds named by its
  // tags, in outbound order, at most three.
  [[nodiscard]] static std::vector<std::pair<std::string, uint16_t>> candidates(
      const AppManifest& manifest, const Location& location);

  // One connect: its duration, or none on any error or after the connect limit.
  [[nodiscard]] QCoro::Task<std::optional<std::chrono::microseconds>> probe(std::string host,
                                                                            uint16_t port) const;

 private:
  Scheduler* _scheduler;
  std::chrono::milliseconds _connectTimeout;
};

}  // namespace karvo
