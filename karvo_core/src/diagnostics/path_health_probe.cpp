// The path health probe: verdict first, then the transfers, at most four at a time.
#include "diagnostics/path_health_probe.h"

#include <algorithm>
#include <memory>

#include "diagnostics/probe_urls.h"

namespace karvo {
namespace {

// Asks for the exits verdict first and moves traffic only when an exit is alive. Worker coroutines
// then share one TransferRun: each takes the next target index and writes its outcome into the
// slot of the same index, so results keep target order whichever transfer ends first. The cursor
// is unsynchronized, so all workers must resume on one thread.
struct TransferRun {
  std::vector<HealthTarget> targets;
  std::vector<TransferOutcome> results;
  size_t cursor = 0;
};

QCoro::Task<> transferWorker(std::shared_ptr<TransferRun> run, PathHealthProbe::Transfer transfer,
                             TransferBudget budget) {
  while (run->cursor < run->targets.size()) {
    // The index is taken and advanced before any suspension, so no two workers get the same
    // target.
    const size_t index = run->cursor++;
    const HealthTarget target = run->targets[index];
    try {
      QCoro::Task<TransferOutcome> moving = transfer(target, budget);
      run->results[index] = co_await std::move(moving);
    } catch (const std::exception& error) {
      // A transfer is not supposed to throw; if one does, it counts as a failed target.
      run->results[index] =
          TransferOutcome{target, TransferFailure::error, std::nullopt, 0, error.what()};
    }
  }
}

}  // namespace

PathHealthProbe::PathHealthProbe(Inspect inspect, Transfer transfer,
                                 std::vector<HealthTarget> targets, TransferBudget budget)
    : _inspect(std::move(inspect)),
      _transfer(std::move(transfer)),
      _targets(std::move(targets)),
      _budget(budget) {}

std::vector<HealthTarget> PathHealthProbe::defaultHealthTargets() {
  std::vector<HealthTarget> targets;
  for (const QUrl& url : exitProbeUrls()) targets.push_back(HealthTarget{url, 204, 0});
  return targets;
}

QCoro::Task<std::vector<TransferOutcome>> PathHealthProbe::_transfers() const {
  auto run = std::make_shared<TransferRun>();
  run->targets = _targets;
  for (const HealthTarget& target : _targets) {
    run->results.push_back(TransferOutcome{target, std::nullopt, std::nullopt, 0, std::nullopt});
  }
  // Two targets start two workers, nine start four.
  const size_t workers = std::max<size_t>(1, std::min(kMaxTransfers, _targets.size()));
  std::vector<QCoro::Task<>> running;
  // QCoro tasks run at once up to their first suspension, so all workers are under way before the
  // loop below awaits the first.
  for (size_t i = 0; i < workers; ++i) running.push_back(transferWorker(run, _transfer, _budget));
  for (QCoro::Task<>& worker : running) co_await std::move(worker);
  co_return run->results;
}

QCoro::Task<PathHealthReport> PathHealthProbe::check(std::string tag) const {
  QCoro::Task<ExitsInspection> inspecting = _inspect(std::move(tag));
  const ExitsInspection inspection = co_await std::move(inspecting);
  PathHealthReport report;
  report.exits = inspection.verdict;
  report.via = inspection.via;
  if (inspection.verdict == ExitsVerdict::alive && !_targets.empty()) {
    QCoro::Task<std::vector<TransferOutcome>> moving = _transfers();
    report.transfers = co_await std::move(moving);
    const auto ok = static_cast<size_t>(
        std::count_if(report.transfers.begin(), report.transfers.end(),
                      [](const TransferOutcome& outcome) { return !outcome.failure.has_value(); }));
    // Of two transfers, two successes give healthy, one degraded, none unreachable. The list is
    // not empty here, so zero successes cannot pass for healthy.
    report.health = ok == report.transfers.size() ? PathHealth::healthy
                    : ok == 0                     ? PathHealth::unreachable
                                                  : PathHealth::degraded;
    co_return report;
  }
  // Only allDead becomes unreachable. The verdicts unreachable and unknown both give unknown, as
  // does alive without targets, since nothing was measured.
  report.health =
      inspection.verdict == ExitsVerdict::allDead ? PathHealth::unreachable : PathHealth::unknown;
  co_return report;
}

}  // namespace karvo
