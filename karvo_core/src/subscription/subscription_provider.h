// The subscription provider: the one owner of which subscription this client has and what its
// manifest says. It turns manifest URLs into fetched, judged and stored manifests (with mirror
// fallback and rollback protection), keeps the stored record consistent with what is shown, and
// publishes every change as a SubscriptionSnapshot. Runs on the application's event loop.
#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "catalog/catalog_envelope.h"
#include "catalog/catalog_freshness.h"
#include "manifest/app_manifest.h"
#include "manifest/manifest_client.h"
#include "subscription/provider_queue.h"
#include "subscription/subscription_record.h"
#include "subscription/subscription_store.h"

namespace karvo {

enum class SubscriptionPhase {
  empty,           // no subscription (never imported, or forgotten)
  loading,         // a fetch is running
  ready,           // a manifest is available
  unreachable,     // the manifest could not be obtained or used now
  rejected,        // the server or the client refused the subscription or its profile
  inactive,        // the subscription is not active (server status 403)
  deviceLimit,     // the subscription's device limit is reached
  legacyPending,   // a subscription migrated from an older build could not be confirmed yet
  storageFailure,  // the secure storage failed
  deleting,        // forgetting is in progress (or failed, with a message)
};

// The phase's name as written above ("deviceLimit", "legacyPending", ...).
[[nodiscard]] std::string_view subscriptionPhaseName(SubscriptionPhase phase);

// Immutable once published.
struct SubscriptionSnapshot {
  SubscriptionPhase phase = SubscriptionPhase::empty;
  std::optional<AppManifest> manifest;
  std::optional<std::string> message;
  // The manifest shown is not the result of the fetch that produced this snapshot but an
  // earlier or stored one.
  bool fromCache = false;
};

struct ImportCommitted {};
struct ImportRefused {
  SubscriptionSnapshot snapshot;  // explains the refusal
};
struct ImportSuperseded {};  // a newer import or a forget overtook this one
using ImportOutcome = std::variant<ImportCommitted, ImportRefused, ImportSuperseded>;

// "ImportCommitted", "ImportRefused" or "ImportSuperseded".
[[nodiscard]] std::string_view importOutcomeName(const ImportOutcome& outcome);

// The fixed texts of the provider's own judgements.
inline constexpr const char* kInsecureStoredLinkMessage =
    "The stored subscription link is not https. Import it again over https.";
inline constexpr const char* kInsecureImportMessage =
    "The subscription link is not https and was not sent.";
inline constexpr const char* kCredentialsImportMessage =
    "The subscription link carries a user name or password and was not sent.";
inline constexpr const char* kRollbackMessage =
    "the server list is older than one already accepted";
inline constexpr const char* kNotFoundMessage = "not found";

class SubscriptionProvider : public QObject {
  Q_OBJECT

 public:
  using Clock = std::function<CatalogTime()>;

  struct Options {
    // The primary manifest base, then its mirror (each ending in "/app/").
    QStringList manifestBases;
    // Local time for fetchedAt and freshness; the system clock when empty.
    Clock clock;
    // The periodic refresh; zero disables it (tests that count requests).
    std::chrono::milliseconds refreshInterval = std::chrono::hours(1);
  };

  // The store and the client are shared with the coroutines the provider starts, so a provider
  // destroyed mid-fetch leaves them alive until those end.
  SubscriptionProvider(std::shared_ptr<SubscriptionStore> store,
                       std::shared_ptr<ManifestClient> client, QObject* parent = nullptr);
  SubscriptionProvider(std::shared_ptr<SubscriptionStore> store,
                       std::shared_ptr<ManifestClient> client, Options options,
                       QObject* parent = nullptr);
  ~SubscriptionProvider() override;

  // At start-up, before the first screen. Completes when the stored subscription has been shown;
  // the refresh it starts goes on as the in-flight refresh.
  QCoro::Task<> restore();
  // Completes when the refresh ends. With a budget: the fetch gets that budget, and joining a
  // refresh already running waits at most that long (FetchTimeout when it runs out; the refresh
  // goes on).
  QCoro::Task<> refresh(std::optional<std::chrono::milliseconds> budget = std::nullopt);
  // Imports the first URL; an empty list is refused like an unusable link.
  QCoro::Task<ImportOutcome> importManifestUrls(QStringList urls);
  // Storage errors of the committing write reach the caller as exceptions.
  QCoro::Task<ImportOutcome> importManifestUrl(QString url);
  // Storage errors reach the caller as exceptions (after a `deleting` snapshot with the message).
  QCoro::Task<> forget();

  [[nodiscard]] const SubscriptionSnapshot& currentSnapshot() const noexcept { return _current; }
  // None while no issuedAt is known.
  [[nodiscard]] std::optional<CatalogFreshnessState> freshness() const;

  [[nodiscard]] const std::optional<CatalogVersion>& acceptedVersion() const noexcept {
    return _accepted;
  }
  [[nodiscard]] const std::optional<CatalogTime>& issuedAt() const noexcept { return _issuedAt; }
  [[nodiscard]] const std::optional<CatalogTime>& expiresAt() const noexcept { return _expiresAt; }
  [[nodiscard]] const std::optional<CatalogTime>& fetchedAt() const noexcept { return _fetchedAt; }
  [[nodiscard]] const std::optional<SubscriptionRecord>& record() const noexcept { return _record; }
  [[nodiscard]] const QStringList& manifestBases() const noexcept { return _bases; }

 signals:
  // Every published snapshot, in order (the snapshot stream).
  void snapshotPublished(const karvo::SubscriptionSnapshot& snapshot);

 private:
  enum class ImportActionKind { writeActive, recheckAfterFailure };
  struct ImportAction {
    ImportActionKind kind = ImportActionKind::writeActive;
    std::string url;
    std::optional<ManifestOk> verified;          // writeActive
    std::optional<SubscriptionRecord> previous;  // recheckAfterFailure
    bool firstReadFailed = false;
    bool hadSubscription = false;
  };
  enum class RecheckResult { none, storageFailure, adopted };
  struct CommitReport {
    bool committed = false;
    RecheckResult recheck = RecheckResult::none;
    std::optional<AppManifest> adoptedCached;
    std::exception_ptr storageError;
  };
  using Judgement = std::variant<ManifestOk, SubscriptionSnapshot>;

  void _publish(SubscriptionSnapshot snapshot);
  [[nodiscard]] SubscriptionSnapshot _withCached(SubscriptionPhase phase,
                                                 std::optional<std::string> message) const;
  [[nodiscard]] SubscriptionSnapshot _loading() const;
  [[nodiscard]] static SubscriptionSnapshot _adoptShown(std::optional<AppManifest> cached);
  void _publishStorageFailure(const std::string& text);
  void _clearMemory();
  void _raiseGeneration();
  [[nodiscard]] CatalogTime _now() const;

  QCoro::Task<bool> _readNoting();
  // _readNoting with its failure published as a storage failure. None when it failed, or when the
  // provider went away or the generation moved on (the caller must then not touch the provider);
  // else whether the record was written by someone else.
  QCoro::Task<std::optional<bool>> _readPublishingFailure(uint64_t generation);
  // What restore and refresh begin with: the stored record, read under the operation queue and
  // hydrated.
  struct StoredView {
    bool foreign = false;  // written by someone else since the provider last looked
    std::optional<AppManifest> cached;
    std::optional<std::string> url;
  };
  // None when the provider went away, the generation moved on, or reading failed (the storage
  // failure is then published); the caller must then not touch the provider.
  QCoro::Task<std::optional<StoredView>> _readStored(uint64_t generation);
  std::optional<AppManifest> _hydrate(const std::optional<SubscriptionRecord>& record);
  QCoro::Task<ManifestResult> _fetchWithMirrors(QString url,
                                                std::optional<std::chrono::milliseconds> budget,
                                                std::optional<CatalogVersion> floor);
  [[nodiscard]] Judgement _judge(const ManifestResult& result, bool importing) const;
  QCoro::Task<> _replace(SubscriptionRecord record, bool conditional, bool readBack = true);

  std::shared_ptr<detail::RefreshCompletion> _startInFlight(QCoro::Task<> body);
  QCoro::Task<> _runInFlight(std::shared_ptr<detail::RefreshCompletion> run, QCoro::Task<> body);
  QCoro::Task<> _refreshSteps(std::optional<std::chrono::milliseconds> budget);
  QCoro::Task<> _fetchAndApply(QString url, std::optional<std::chrono::milliseconds> budget,
                               std::optional<CatalogVersion> floor, uint64_t generation);
  QCoro::Task<> _apply(std::string url, ManifestResult result, uint64_t generation);
  void _showAdopted(std::optional<AppManifest> cached);
  QCoro::Task<> _refreshAfterInFlight(uint64_t generation);
  void _startBackgroundRefresh();
  QCoro::Task<> _backgroundRefresh();

  QCoro::Task<CommitReport> _commitImport(uint64_t sequence, uint64_t generation,
                                          ImportAction action, bool keepGeneration);
  QCoro::Task<> _runImportAction(const ImportAction& action, CommitReport& report);

  std::shared_ptr<SubscriptionStore> _store;
  std::shared_ptr<ManifestClient> _client;
  QStringList _bases;
  Clock _clock;

  std::optional<SubscriptionRecord> _record;
  std::optional<CatalogVersion> _accepted;
  std::optional<CatalogTime> _issuedAt;
  std::optional<CatalogTime> _expiresAt;
  std::optional<CatalogTime> _fetchedAt;
  SubscriptionSnapshot _current;
  std::shared_ptr<detail::RefreshCompletion> _inFlight;
  uint64_t _generation = 0;
  uint64_t _importSequence = 0;
  std::shared_ptr<detail::OperationQueue> _queue;
  QTimer _hourly;
};

// The text form of a caught error for snapshot messages: the type's name, ": " and the message
// for the app's typed errors, what() for others.
[[nodiscard]] std::string providerErrorText(const std::exception_ptr& error);

}  // namespace karvo

Q_DECLARE_METATYPE(karvo::SubscriptionSnapshot)
