// Collecting a report: facts first, then the bounded sources one after another.
#include "diag/diag_report_collector.h"

#include <QUrl>

#include "diag/bounded_await.h"

namespace karvo {

// QUrl::path() leaves out the query, so a URL ending in "/app/K1?x=2" gives "K1".
std::optional<QString> reportSubId(const QString& subscriptionUrl) {
  const QString path = QUrl(subscriptionUrl).path();
  const QString last = path.section(QLatin1Char('/'), -1);
  if (last.isEmpty()) return std::nullopt;
  return last;
}

QCoro::Task<DiagReport> DiagReportCollector::collect(QString comment,
                                                     QString subscriptionUrl) const {
  // A reference to the member, used across every suspension below, so the collector must outlive
  // the task.
  const DiagSources& s = _sources;
  const DiagApp app = s.app ? s.app() : DiagApp{};
  const DiagNetwork network = s.network ? s.network() : DiagNetwork{};
  const DiagState state = s.state ? s.state() : DiagState{};

  // The awaited sources run one after another, each with its own limit: five of them at the
  // default 5 seconds can take about 25 seconds in all.
  const std::optional<std::string> deviceId =
      co_await awaitQuietly<std::optional<std::string>>(s.deviceId, _limit, std::nullopt);

  // The profile's engine is only the base: the three awaited members are overwritten below, with
  // none when their source fails.
  DiagEngine engine = s.appliedProfile ? s.appliedProfile() : DiagEngine{};
  engine.helper =
      co_await awaitQuietly<std::optional<DiagHelperStatus>>(s.helperStatus, _limit, std::nullopt);
  engine.coreVersion =
      co_await awaitQuietly<std::optional<std::string>>(s.coreVersion, _limit, std::nullopt);
  engine.autoLeaf =
      co_await awaitQuietly<std::optional<std::string>>(s.autoLeaf, _limit, std::nullopt);

  // Read after the awaits above, so events journalled while they ran can still be included.
  const std::vector<JournalEntry> events =
      s.journal ? s.journal->recent() : std::vector<JournalEntry>{};
  const QStringList engineLog = co_await awaitQuietly<QStringList>(s.recentLog, _limit, {});

  std::vector<QString> secrets;
  if (s.controllerSecret) secrets.push_back(QString::fromStdString(s.controllerSecret()));
  if (deviceId) secrets.push_back(QString::fromStdString(*deviceId));
  const nlohmann::ordered_json profile = s.singboxProfile ? s.singboxProfile() : nullptr;
  // Made last because it needs the device id awaited above. The key at the end of the subscription
  // URL is handed over separately from the other secrets.
  const ReportScrubber scrubber(reportKeepHosts(s.fixedKeepHosts, profile, subscriptionUrl),
                                std::move(secrets), reportSubId(subscriptionUrl));
  co_return DiagReport::build(app, comment, std::move(engine), engineLog, events, network, scrubber,
                              state);
}

}  // namespace karvo
