// The diagnostic report: a snapshot of the app's state, the user's comment, the journal of the
// last 30 minutes and the core's recent log lines, scrubbed when built, cut to a size limit and
// gzip-compressed for sending.
#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "diag/event_journal.h"
#include "diag/report_scrubber.h"

namespace karvo {

using ReportTime = std::chrono::system_clock::time_point;

struct DiagApp {
  std::string version = "1.3.17";
  int build = 2027;
  std::string platform;
  std::string os;
  std::string device;
};

struct DiagNetwork {
  std::string type = "other";  // "wifi", "mobile" or "other"
  std::string carrier;
};

struct DiagExcludedApp {
  std::string package;
  std::string status;  // "excluded" or "not_installed"
};

struct DiagCatalogState {
  std::optional<int64_t> sequence;
  std::optional<ReportTime> fetchedAt;
  std::optional<ReportTime> issuedAt;
  std::optional<ReportTime> expiresAt;
  std::optional<std::string> freshness;
  std::optional<bool> clockUnknown;
};

struct DiagState {
  std::string tunnel = "disconnected";
  std::string location;
  bool ruDirect = false;
  std::vector<DiagExcludedApp> excludedApps;
  bool alwaysOn = false;
  bool lockdown = false;
  std::string watchdogLastOutcome = "none";
  std::optional<ReportTime> coolingDownUntil;
  DiagCatalogState catalog;
};

struct DiagHelperStatus {
  bool running = false;
  int64_t pid = 0;
  std::optional<std::string> build;  // none when the daemon reports an empty build
};

struct DiagEngine {
  std::optional<std::string> configSha256;
  std::optional<std::string> selectedTag;
  std::optional<std::string> coreVersion;
  std::optional<std::string> autoLeaf;
  std::optional<DiagHelperStatus> helper;
};

struct DiagReport {
  static constexpr qsizetype maxCommentLength = 1000;  // characters (code points)
  static constexpr size_t maxEvents = 500;
  static constexpr qsizetype maxEngineLines = 500;
  static constexpr size_t maxJsonBytes = 262'144;

  DiagApp app;
  DiagNetwork network;
  DiagState state;
  DiagEngine engine;
  QString comment;
  std::vector<JournalEntry> events;
  QStringList engineLog;

  // The report as sent: comment trimmed, cut and scrubbed; the last 500 events with scrubbed
  // messages; the last 500 core lines and the engine's texts scrubbed as core lines. app,
  // network and state are facts of this app and go unchanged.
  [[nodiscard]] static DiagReport build(DiagApp app, const QString& comment, DiagEngine engine,
                                        const QStringList& engineLog,
                                        const std::vector<JournalEntry>& events,
                                        DiagNetwork network, const ReportScrubber& scrubber,
                                        DiagState state);
};

// The document, members in their fixed order; times in UTC with milliseconds and "Z".
[[nodiscard]] nlohmann::ordered_json toJson(const DiagReport& report);

// The compact JSON text, its lists halved (older halves dropped) while it is longer than 262,144
// bytes, compressed as a gzip stream (deflate level 6, 15-bit window, memory level 8).
[[nodiscard]] std::string encodeDiagReport(DiagReport report);

// The compact JSON text encodeDiagReport would compress.
[[nodiscard]] std::string diagReportText(DiagReport report);

// gzip (RFC 1952) of `bytes`.
[[nodiscard]] std::string gzipBytes(const std::string& bytes);

// "2026-12-15T02:38:42.120Z".
[[nodiscard]] std::string reportTimeText(ReportTime t);

}  // namespace karvo
