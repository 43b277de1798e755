// The application's observable subscription values: the provider and the store supplied at
// start-up, the snapshot stream and the latest snapshot with its parts as bindable properties for
// the screens, and the legacy re-check kept alive for the whole run.
#pragma once

#include <QObject>
#include <QPointer>
#include <QProperty>
#include <QString>
#include <QVariantList>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "network/network_monitor.h"
#include "subscription/provider_legacy_recheck.h"
#include "subscription/subscription_provider.h"
#include "subscription/subscription_store.h"

namespace karvo {

// A value that has no default was read before start-up supplied it. what() is
// "<name> was not supplied at start-up".
class UnsuppliedValue : public std::logic_error {
 public:
  explicit UnsuppliedValue(const std::string& name)
      : std::logic_error(name + " was not supplied at start-up"), _name(name) {}
  [[nodiscard]] const std::string& name() const noexcept { return _name; }

 private:
  std::string _name;
};

class SubscriptionState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString phase READ phase NOTIFY snapshotChanged BINDABLE bindablePhase)
  Q_PROPERTY(QString message READ message NOTIFY snapshotChanged BINDABLE bindableMessage)
  Q_PROPERTY(bool fromCache READ fromCache NOTIFY snapshotChanged BINDABLE bindableFromCache)
  Q_PROPERTY(
      QVariantList locations READ locations NOTIFY snapshotChanged BINDABLE bindableLocations)
  Q_PROPERTY(int legacyRecheckInterval READ legacyRecheckIntervalSeconds CONSTANT)

 public:
  static constexpr std::chrono::seconds kLegacyRecheckInterval{120};

  explicit SubscriptionState(QObject* parent = nullptr);

  // Start-up supplies both exactly once; the provider must outlive this object.
  void supplyServiceProvider(SubscriptionProvider& provider);
  void supplyStoreProvider(std::shared_ptr<SubscriptionStore> store);

  // Throw UnsuppliedValue naming the value until supplied.
  [[nodiscard]] SubscriptionProvider& subscriptionServiceProvider() const;
  [[nodiscard]] SubscriptionStore& subscriptionStoreProvider() const;

  // The latest snapshot of the stream, or the provider's current one before the stream delivered
  // any. Throws UnsuppliedValue without a provider.
  [[nodiscard]] SubscriptionSnapshot subscriptionSnapshotProvider() const;
  [[nodiscard]] std::chrono::milliseconds legacyRecheckIntervalProvider() const {
    return _legacyInterval;
  }
  // Starts the legacy re-check over the monitor (which must outlive this object); kept until this
  // object dies. `interval` is for tests; the app uses the default.
  LegacyRecheck& legacyRecheckProvider(NetworkMonitor& monitor);
  void setLegacyRecheckIntervalForTesting(std::chrono::milliseconds interval) {
    _legacyInterval = interval;
  }

  // Shows a snapshot that did not come from the provider (a development fixture); later
  // snapshots of the provider replace it as usual.
  void present(const SubscriptionSnapshot& snapshot) { _take(snapshot); }

  [[nodiscard]] QString phase() const { return _phase.value(); }
  [[nodiscard]] QBindable<QString> bindablePhase() { return &_phase; }
  [[nodiscard]] QString message() const { return _message.value(); }
  [[nodiscard]] QBindable<QString> bindableMessage() { return &_message; }
  [[nodiscard]] bool fromCache() const { return _fromCache.value(); }
  [[nodiscard]] QBindable<bool> bindableFromCache() { return &_fromCache; }
  // One map per location: id, name, countryCode, city (empty when none), tag.
  [[nodiscard]] QVariantList locations() const { return _locations.value(); }
  [[nodiscard]] QBindable<QVariantList> bindableLocations() { return &_locations; }
  [[nodiscard]] int legacyRecheckIntervalSeconds() const {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(_legacyInterval).count());
  }

 signals:
  // The snapshot stream (subscriptionProvider), in publication order.
  void snapshotPublished(const karvo::SubscriptionSnapshot& snapshot);
  void snapshotChanged();

 private:
  void _take(const SubscriptionSnapshot& snapshot);
  void _show(const SubscriptionSnapshot& snapshot);

  QPointer<SubscriptionProvider> _provider;
  std::shared_ptr<SubscriptionStore> _store;
  std::optional<SubscriptionSnapshot> _latest;
  std::chrono::milliseconds _legacyInterval = kLegacyRecheckInterval;
  std::unique_ptr<LegacyRecheck> _legacyRecheck;

  Q_OBJECT_BINDABLE_PROPERTY(SubscriptionState, QString, _phase,
                             &SubscriptionState::snapshotChanged)
  Q_OBJECT_BINDABLE_PROPERTY(SubscriptionState, QString, _message,
                             &SubscriptionState::snapshotChanged)
  Q_OBJECT_BINDABLE_PROPERTY(SubscriptionState, bool, _fromCache,
                             &SubscriptionState::snapshotChanged)
  Q_OBJECT_BINDABLE_PROPERTY(SubscriptionState, QVariantList, _locations,
                             &SubscriptionState::snapshotChanged)
};

}  // namespace karvo
