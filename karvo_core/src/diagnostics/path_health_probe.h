// Judges the path through the tunnel: the exits probe's verdict, and when the exits are alive,
// real bounded transfers to the health targets. A dead or unknown exit set costs no traffic.
#pragma once

#include <qcoro/qcorotask.h>

#include <functional>
#include <string>
#include <vector>

#include "diagnostics/bounded_http_transfer.h"
#include "diagnostics/clash_exits_probe.h"
#include "diagnostics/probe_records.h"

namespace karvo {

class PathHealthProbe {
 public:
  using Inspect = std::function<QCoro::Task<ExitsInspection>(std::string)>;
  using Transfer = std::function<QCoro::Task<TransferOutcome>(HealthTarget, TransferBudget)>;

  static constexpr size_t kMaxTransfers = 4;  // transfers in flight at once

  PathHealthProbe(Inspect inspect, Transfer transfer, std::vector<HealthTarget> targets,
                  TransferBudget budget = {});

  // Both connectivity-check URLs, each expecting 204 and no body.
  [[nodiscard]] static std::vector<HealthTarget> defaultHealthTargets();

  [[nodiscard]] QCoro::Task<PathHealthReport> check(std::string tag) const;

 private:
  QCoro::Task<std::vector<TransferOutcome>> _transfers() const;

  Inspect _inspect;
  Transfer _transfer;
  std::vector<HealthTarget> _targets;
  TransferBudget _budget;
};

}  // namespace karvo
