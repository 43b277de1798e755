/*
 * Turns the subscription provider's snapshots into bindable properties and gives the rest of the
 * application access to the provider, the store and the legacy recheck. The provider and store
 * must be supplied once each before their accessors are used: a second supply throws
 * std::logic_error, an early access UnsuppliedValue. Each published snapshot is remembered, shown
 * in the properties and then passed on by signal.
 */
#include "state/subscription_state.h"

#include <QVariantMap>

namespace karvo {

SubscriptionState::SubscriptionState(QObject* parent) : QObject(parent) {
  _phase.setValue(QStringLiteral("empty"));
}

void SubscriptionState::supplyServiceProvider(SubscriptionProvider& provider) {
  if (_provider) throw std::logic_error("subscriptionServiceProvider was supplied twice");
  _provider = &provider;
  connect(&provider, &SubscriptionProvider::snapshotPublished, this, &SubscriptionState::_take);
  // Shows the current snapshot without remembering or announcing it; until the first publication,
  // subscriptionSnapshotProvider asks the provider directly.
  _show(provider.currentSnapshot());
}

void SubscriptionState::supplyStoreProvider(std::shared_ptr<SubscriptionStore> store) {
  if (_store) throw std::logic_error("subscriptionStoreProvider was supplied twice");
  _store = std::move(store);
}

SubscriptionProvider& SubscriptionState::subscriptionServiceProvider() const {
  if (!_provider) throw UnsuppliedValue("subscriptionServiceProvider");
  return *_provider;
}

SubscriptionStore& SubscriptionState::subscriptionStoreProvider() const {
  if (!_store) throw UnsuppliedValue("subscriptionStoreProvider");
  return *_store;
}

SubscriptionSnapshot SubscriptionState::subscriptionSnapshotProvider() const {
  if (_latest) return *_latest;
  return subscriptionServiceProvider().currentSnapshot();
}

LegacyRecheck& SubscriptionState::legacyRecheckProvider(NetworkMonitor& monitor) {
  // Built on first use, so the provider must be supplied by then. Later calls return the same
  // object, and their monitor argument is not used.
  if (!_legacyRecheck) {
    _legacyRecheck =
        std::make_unique<LegacyRecheck>(subscriptionServiceProvider(), monitor, _legacyInterval);
  }
  return *_legacyRecheck;
}

namespace {

QString phaseText(SubscriptionPhase phase) {
  const std::string_view name = subscriptionPhaseName(phase);
  return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

}  // namespace

void SubscriptionState::_take(const SubscriptionSnapshot& snapshot) {
  // Stored and shown before the signal goes out, so its handlers read the new snapshot from every
  // accessor.
  _latest = snapshot;
  _show(snapshot);
  emit snapshotPublished(snapshot);
}

void SubscriptionState::_show(const SubscriptionSnapshot& snapshot) {
  // Stays empty without a manifest, which clears the locations of an earlier snapshot.
  QVariantList locations;
  if (snapshot.manifest) {
    for (const Location& l : snapshot.manifest->locations()) {
      locations.push_back(QVariantMap{{"id", QString::fromStdString(l.id)},
                                      {"name", QString::fromStdString(l.name)},
                                      {"countryCode", QString::fromStdString(l.countryCode)},
                                      {"city", QString::fromStdString(l.city.value_or(""))},
                                      {"tag", QString::fromStdString(l.tag())}});
    }
  }
  // Grouped so that bindings never combine the new phase with the old message or locations.
  Qt::beginPropertyUpdateGroup();
  _phase = phaseText(snapshot.phase);
  _message = snapshot.message ? QString::fromStdString(*snapshot.message) : QString();
  _fromCache = snapshot.fromCache;
  _locations = locations;
  Qt::endPropertyUpdateGroup();
}

}  // namespace karvo
