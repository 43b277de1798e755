// Collects a diagnostic report: reads the app's facts, then asks each source that can fail or hang
// (the secure storage, the daemon, the core, the engine's log) one after another, each bounded and
// replaced by null or an empty list when it fails or runs out of time.
#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "diag/diag_report.h"
#include "diag/event_journal.h"

namespace karvo {

// What the report reads, supplied by whoever owns each part. A source left empty counts as
// absent (null, an empty list). The awaited ones may fail or hang: they are bounded here.
struct DiagSources {
  std::function<DiagApp()> app;
  std::function<DiagNetwork()> network;
  std::function<DiagState()> state;
  // The applied profile's digest and tag; the awaited members of the engine are filled here.
  std::function<DiagEngine()> appliedProfile;
  // The current manifest's sing-box profile (null without a manifest).
  std::function<nlohmann::ordered_json()> singboxProfile;
  // The catalog hosts and the exit-probe hosts kept in the core's lines.
  std::vector<std::string> fixedKeepHosts;
  std::function<std::string()> controllerSecret;
  const EventJournal* journal = nullptr;

  std::function<QCoro::Task<std::optional<std::string>>()> deviceId;
  std::function<QCoro::Task<std::optional<DiagHelperStatus>>()> helperStatus;
  std::function<QCoro::Task<std::optional<std::string>>()> coreVersion;
  std::function<QCoro::Task<std::optional<std::string>>()> autoLeaf;
  std::function<QCoro::Task<QStringList>()> recentLog;
};

class DiagReportCollector {
 public:
  static constexpr std::chrono::milliseconds kSourceLimit{5000};

  explicit DiagReportCollector(DiagSources sources,
                               std::chrono::milliseconds sourceLimit = kSourceLimit)
      : _sources(std::move(sources)), _limit(sourceLimit) {}

  // The report of this moment, scrubbed and cut (DiagReport::build). A failure of the facts that
  // cannot fail on their own (app, network, state) reaches the caller.
  [[nodiscard]] QCoro::Task<DiagReport> collect(QString comment, QString subscriptionUrl) const;

 private:
  DiagSources _sources;
  std::chrono::milliseconds _limit;
};

// The last path segment of `subscriptionUrl`; none when the path is empty or ends in "/".
[[nodiscard]] std::optional<QString> reportSubId(const QString& subscriptionUrl);

}  // namespace karvo
