// Report sources over the tunnel engine.
#include "diag/engine_report_sources.h"

#include "engine/tunnel_engine.h"

namespace karvo {

// Installs three callbacks that read the engine or the core's log each time they are called, not
// when they are installed. The engine is held as a bare pointer and the path as a copy.
void useEngineForReport(DiagSources& sources, TunnelEngine& engine, QString coreLogPath) {
  TunnelEngine* e = &engine;
  sources.appliedProfile = [e] {
    DiagEngine out;
    if (const std::optional<AppliedProfile> applied = e->applied()) {
      out.configSha256 = applied->digest;
      out.selectedTag = applied->tag;
    }
    return out;
  };
  sources.helperStatus = [e]() -> QCoro::Task<std::optional<DiagHelperStatus>> {
    const std::optional<HelperStatus> status = co_await e->helperStatus();
    if (!status) co_return std::nullopt;
    DiagHelperStatus out{status->running, status->pid, std::nullopt};
    // An empty build string leaves the optional unset, so a missing build never appears as blank
    // text.
    if (!status->build.empty()) out.build = status->build;
    co_return out;
  };
  sources.recentLog = [coreLogPath]() -> QCoro::Task<QStringList> {
    co_return readCoreLogTail(coreLogPath);
  };
}

}  // namespace karvo
