// karvoctl report [--comment TEXT] [--json] [--dry-run]: collects the same diagnostic report the
// app sends (its state as far as this process can see it: the stored subscription and catalog,
// the daemon's status, the core's version and log lines) and sends it to the service that issued
// the subscription. --dry-run sends nothing and prints the scrubbed document instead, so that a
// person can see exactly what would leave the machine.
//   text:   "sent" with the report id, or "not sent: REFUSAL" with the status
//   --json: {"outcome": "sent" or the refusal's name, "reportId": text or null,
//            "status": int or null, "retryAfter": seconds or null}
// The exit status is 0 only when the report was sent (or printed).
//
// This process has no tunnel controller and no journal of the app: "tunnel" says whether the
// daemon runs the core ("connected") or not ("disconnected"), the location is empty, and the
// events are this command's own.
//
// Test builds only: KARVO_TEST_MANIFEST_BASES and KARVO_TEST_KEYCHAIN_SERVICE as for the
// subscription commands, and KARVO_TEST_CORE_LOG for the core log's path.
#include <karvo_build_settings.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "async/blocking_wait.h"
#include "command.h"
#include "config/catalog_keys.h"
#include "device/device_facts.h"
#include "device/device_id.h"
#include "diag/core_log.h"
#include "diag/core_version.h"
#include "diag/diag_client.h"
#include "diag/diag_report_collector.h"
#include "engine/control_port.h"
#include "helper_client.h"
#include "helper_paths.h"
#include "manifest/manifest_client.h"
#include "network/catalog_addresses.h"
#include "socket_transport.h"
#include "subscription/deep_link.h"
#include "subscription/keychain_secure_items.h"
#include "subscription/subscription_provider.h"
#include "subscription/subscription_store.h"
#include "terminal_text.h"

namespace karvoctl {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

const char* developmentOverride(const char* name) {
  if (karvo::settings::developmentCaFile.empty()) return nullptr;
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

struct Options {
  QString comment;
  bool json = false;
  bool dryRun = false;
};

std::optional<Options> parseOptions(const std::vector<std::string>& args) {
  Options out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--comment" && i + 1 < args.size()) {
      out.comment = QString::fromStdString(args[++i]);
    } else if (args[i] == "--json") {
      out.json = true;
    } else if (args[i] == "--dry-run") {
      out.dryRun = true;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::optional<karvo::ReportTime> reportTime(const std::optional<karvo::CatalogTime>& t) {
  if (!t) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(*t);
}

// The daemon's status, asked over its socket, and the control-API port of the core it runs (none
// when no core runs); none when the daemon does not answer.
struct DaemonStatus {
  karvo::DiagHelperStatus helper;
  std::optional<uint16_t> controlPort;
};

std::optional<DaemonStatus> daemonStatus() {
  try {
    karvo::engine::HelperClient client(std::make_shared<karvo::engine::SocketTransport>(
        karvo::engine::helperSocketPath(), std::chrono::milliseconds(5000)));
    const karvo::engine::HelperReply reply = client.send({{"op", "status"}});
    DaemonStatus out{{reply.running, reply.pid, std::nullopt}, std::nullopt};
    if (!reply.build.empty()) out.helper.build = reply.build;
    // The app picks a new port for every start and the daemon names it; a daemon too old to
    // name it runs configurations on the former fixed port.
    if (reply.running) {
      out.controlPort = reply.controlPort > 0 ? static_cast<uint16_t>(reply.controlPort)
                                              : karvo::kDefaultControlPort;
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Everything the report reads. Lives until the process ends (main() ends it without teardown):
// a fetch the provider started may still be in flight.
struct ReportSession {
  ReportSession() {
    static int argc = 1;
    static char name[] = "karvoctl";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) app = std::make_unique<QCoreApplication>(argc, argv);
    if (const char* service = developmentOverride("KARVO_TEST_KEYCHAIN_SERVICE")) {
      store = std::make_shared<karvo::SecureSubscriptionStore>(
          std::make_shared<karvo::KeychainSecureItems>(QString::fromUtf8(service)));
    } else {
      store = std::make_shared<karvo::SecureSubscriptionStore>();
    }
    if (const char* bases = developmentOverride("KARVO_TEST_MANIFEST_BASES")) {
      manifestBases = QString::fromUtf8(bases).split(QLatin1Char(','), Qt::SkipEmptyParts);
    } else {
      manifestBases = karvo::deep_link::defaultManifestBases();
    }
    coreLog = QString::fromUtf8(developmentOverride("KARVO_TEST_CORE_LOG")
                                    ? developmentOverride("KARVO_TEST_CORE_LOG")
                                    : karvo::kCoreLogPath);
    hwid = karvo::blockingWait(karvo::ensureDeviceId(*store));
    auto client = std::make_shared<karvo::ManifestClient>(karvo::catalogKeys(),
                                                          karvo::DeviceIdentity{hwid}, journal);
    karvo::SubscriptionProvider::Options options;
    options.manifestBases = manifestBases;
    options.refreshInterval = std::chrono::milliseconds(0);
    provider = std::make_unique<karvo::SubscriptionProvider>(store, client, options);
    QObject::connect(provider.get(), &karvo::SubscriptionProvider::snapshotPublished,
                     [this](const karvo::SubscriptionSnapshot& s) { published.push_back(s); });
  }

  // The stored subscription as restored, before the confirming fetch restore begins.
  karvo::SubscriptionSnapshot storedSnapshot() {
    karvo::blockingWait(provider->restore());
    karvo::SubscriptionSnapshot shown = provider->currentSnapshot();
    if (shown.phase == karvo::SubscriptionPhase::loading && published.size() >= 2) {
      shown = published[published.size() - 2];
    }
    return shown;
  }

  std::unique_ptr<QCoreApplication> app;
  karvo::EventJournal journal;
  std::shared_ptr<karvo::SecureSubscriptionStore> store;
  QStringList manifestBases;
  QString coreLog;
  std::string hwid;
  std::unique_ptr<karvo::SubscriptionProvider> provider;
  std::vector<karvo::SubscriptionSnapshot> published;
};

karvo::DiagSources sourcesFor(ReportSession& s, const karvo::SubscriptionSnapshot& snapshot,
                              const std::optional<karvo::DiagHelperStatus>& helper,
                              std::optional<uint16_t> controlPort, const std::string& secret) {
  karvo::DiagSources sources;
  sources.app = [] {
    const karvo::DeviceInfo info = karvo::deviceInfo();
    return karvo::DiagApp{"1.3.17", 2027, info.platform.toStdString(), info.osVersion.toStdString(),
                          info.model.toStdString()};
  };
  sources.network = [] { return karvo::DiagNetwork{"other", ""}; };
  sources.state = [&s, helper] {
    karvo::DiagState state;
    state.tunnel = helper && helper->running ? "connected" : "disconnected";
    const karvo::SubscriptionProvider& p = *s.provider;
    if (p.acceptedVersion()) state.catalog.sequence = p.acceptedVersion()->catalogSequence;
    state.catalog.fetchedAt = reportTime(p.fetchedAt());
    state.catalog.issuedAt = reportTime(p.issuedAt());
    state.catalog.expiresAt = reportTime(p.expiresAt());
    if (const auto freshness = p.freshness()) {
      state.catalog.freshness = std::string(karvo::catalogFreshnessName(freshness->freshness));
      state.catalog.clockUnknown = freshness->clockUnknown;
    }
    return state;
  };
  sources.singboxProfile = [snapshot]() -> Json {
    if (!snapshot.manifest) return nullptr;
    return snapshot.manifest->profile().singbox;
  };
  sources.fixedKeepHosts = karvo::catalogHosts();
  sources.controllerSecret = [secret] { return secret; };
  sources.journal = &s.journal;
  sources.deviceId = [&s]() -> QCoro::Task<std::optional<std::string>> {
    co_return co_await s.store->readDeviceId();
  };
  sources.helperStatus = [helper]() -> QCoro::Task<std::optional<karvo::DiagHelperStatus>> {
    co_return helper;
  };
  // Only a core the daemon runs is asked, on the port of its configuration.
  if (!secret.empty() && controlPort) {
    sources.coreVersion = [secret, port = *controlPort]() {
      return karvo::coreVersion(karvo::CoreVersionQuery{port, secret, 3000ms});
    };
  }
  const QString logPath = s.coreLog;
  sources.recentLog = [logPath]() -> QCoro::Task<QStringList> {
    co_return karvo::readCoreLogTail(logPath);
  };
  return sources;
}

int report(const std::vector<std::string>& args) {
  const std::optional<Options> options = parseOptions(args);
  if (!options) {
    std::cerr << "usage: karvoctl report [--comment TEXT] [--json] [--dry-run]\n";
    return 2;
  }
  try {
    ReportSession& s = *new ReportSession;
    const std::optional<std::string> url = karvo::blockingWait(s.store->readManifestUrl());
    const karvo::SubscriptionSnapshot snapshot = s.storedSnapshot();
    const std::optional<std::string> secret = karvo::blockingWait(s.store->readClashSecret());
    const std::optional<DaemonStatus> daemon = daemonStatus();
    const std::optional<karvo::DiagHelperStatus> helper =
        daemon ? std::optional(daemon->helper) : std::nullopt;
    const karvo::DiagReportCollector collector(sourcesFor(
        s, snapshot, helper, daemon ? daemon->controlPort : std::nullopt, secret.value_or("")));
    const QString manifestUrl = QString::fromStdString(url.value_or(""));
    karvo::DiagReport collected =
        karvo::blockingWait(collector.collect(options->comment, manifestUrl));

    if (options->dryRun) {
      std::cout << jsonForTerminal(Json::parse(karvo::diagReportText(std::move(collected))))
                << "\n";
      return 0;
    }
    karvo::DiagResult result =
        karvo::DiagRefused{karvo::DiagRefusal::unknownKey, std::nullopt, std::nullopt};
    if (url) {
      karvo::DiagClient::Options clientOptions;
      clientOptions.manifestBases = s.manifestBases;
      const karvo::DiagClient client(std::make_shared<karvo::HttpsClient>(),
                                     karvo::DeviceIdentity{s.hwid}, clientOptions);
      result = karvo::blockingWait(
          client.send(manifestUrl, karvo::encodeDiagReport(std::move(collected))));
    }
    Json out = Json::object();
    const auto* sent = std::get_if<karvo::DiagSent>(&result);
    const auto* refused = std::get_if<karvo::DiagRefused>(&result);
    out["outcome"] = sent ? std::string("sent") : std::string(diagRefusalName(refused->refusal));
    out["reportId"] = sent ? Json(sent->reportId) : Json(nullptr);
    out["status"] = refused && refused->status ? Json(*refused->status) : Json(nullptr);
    out["retryAfter"] =
        refused && refused->retryAfter ? Json(refused->retryAfter->count()) : Json(nullptr);
    if (options->json) {
      std::cout << jsonForTerminal(out) << "\n";
    } else if (sent) {
      std::cout << "sent"
                << (sent->reportId.empty() ? ""
                                           : " (report id " + forTerminal(sent->reportId) + ")")
                << "\n";
    } else {
      std::cout << "not sent: " << out["outcome"].get<std::string>();
      if (refused->status) std::cout << " (status " << *refused->status << ")";
      if (refused->retryAfter)
        std::cout << ", retry after " << refused->retryAfter->count() << " s";
      std::cout << "\n";
    }
    return sent ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "karvoctl: report failed: " << forTerminal(e.what()) << "\n";
    return 1;
  }
}

KARVOCTL_COMMAND("report", "[--comment TEXT] [--json] [--dry-run]",
                 "Send a scrubbed diagnostic report (--dry-run: print it instead)", report);

}  // namespace
}  // namespace karvoctl
