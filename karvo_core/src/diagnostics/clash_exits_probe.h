// Asks the running core, through its local control API, which exit a location tag is routed
// through and whether any exit behind the tag answers a delay test. Never throws: trouble of any
// kind becomes the verdict "unknown".
#pragma once

#include <qcoro/qcorotask.h>

#include <QUrl>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "async/scheduler.h"
#include "diagnostics/clash_api_client.h"
#include "diagnostics/probe_records.h"

namespace karvo {

struct ClashExitsProbeSettings {
  uint16_t port = 9090;
  // When set, asked before every request instead of `port`: the core listens on the port of the
  // configuration it was last started with, which changes from start to start.
  std::function<uint16_t()> portSource;
  std::string secret;
  // How long the core may take for one delay test. The request itself gives up 2 s later, so a
  // silent exit is reported by the core as a failed test instead of running into that limit.
  std::chrono::milliseconds probeTimeout{5000};
  std::vector<QUrl> probeUrls;  // empty: exitProbeUrls()
  size_t maxWorkers = 8;
};

class ClashExitsProbe {
 public:
  ClashExitsProbe(Scheduler& scheduler, ClashExitsProbeSettings settings);

  [[nodiscard]] QCoro::Task<ExitsInspection> inspect(std::string tag) const;
  // The leaf exit the group `tag` has currently selected; none when it is not a group with a
  // selection, or the core cannot be asked.
  [[nodiscard]] QCoro::Task<std::optional<std::string>> currentLeaf(std::string tag) const;

  [[nodiscard]] std::chrono::milliseconds requestLimit() const {
    return _settings.probeTimeout + std::chrono::seconds(2);
  }

 private:
  QCoro::Task<ExitsInspection> _inspect(std::string tag) const;
  // True: an answer with a positive delay; false: no URL gave one; none: the core refused
  // (401/403/404) or the stop flag is set. Throws on transport errors.
  QCoro::Task<std::optional<bool>> _answer(std::string name, const bool* stop) const;
  QCoro::Task<std::vector<std::optional<bool>>> _testLeaves(std::vector<std::string> leaves) const;

  Scheduler* _scheduler;
  ClashExitsProbeSettings _settings;
  ClashApiClient _client;
};

}  // namespace karvo
