// The application's subscription values: unsupplied values fail by name, the bindable parts
// follow the provider's snapshots, the latest snapshot falls back to the provider's current one.
#include "state/subscription_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoroTask>

#include "config/catalog_keys.h"

namespace karvo {
namespace {

using ::testing::HasSubstr;

// Checks SubscriptionState as the holder of values handed over at start-up and as a Qt view of the
// provider's snapshots. The first test reads it with nothing supplied. The second supplies a real
// SubscriptionProvider over an in-memory store, restores it and compares getters, signal and
// binding. The stored link is refused for its scheme, so a failing phase is reached without a
// server.
void ensureEventLoop() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "karvo_state_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
}

TEST(SubscriptionState, UnsuppliedValuesFailNamingTheValue) {
  ensureEventLoop();
  SubscriptionState state;
  try {
    (void)state.subscriptionServiceProvider();
    ADD_FAILURE() << "no error";
  } catch (const UnsuppliedValue& e) {
    EXPECT_EQ(e.name(), "subscriptionServiceProvider");
    EXPECT_STREQ(e.what(), "subscriptionServiceProvider was not supplied at start-up");
  }
  EXPECT_THROW((void)state.subscriptionStoreProvider(), UnsuppliedValue);
  EXPECT_THROW((void)state.subscriptionSnapshotProvider(), UnsuppliedValue);
  // The interval needs no supply: it has a default of 120 s, and the property gives the same value
  // as a plain number of seconds.
  EXPECT_EQ(state.legacyRecheckIntervalProvider(), std::chrono::seconds(120));
  EXPECT_EQ(state.property("legacyRecheckInterval").toInt(), 120);
}

TEST(SubscriptionState, PropertiesFollowTheSnapshots) {
  ensureEventLoop();
  EventJournal journal;
  auto store = std::make_shared<InMemorySubscriptionStore>();
  store->items().setItem(
      kSubscriptionItem,
      SubscriptionRecord(PendingSubscriptionLink{1, "http://localhost:1/app/insecure-key"})
          .toJson());
  auto client = std::make_shared<ManifestClient>(catalogKeys(), DeviceIdentity{"d"}, journal);
  SubscriptionProvider::Options options;
  options.refreshInterval = std::chrono::milliseconds(0);
  SubscriptionProvider provider(store, client, options);

  // Declared after the provider, to which it refers, so it is destroyed first.
  SubscriptionState state;
  state.supplyServiceProvider(provider);
  state.supplyStoreProvider(store);
  EXPECT_EQ(&state.subscriptionServiceProvider(), &provider);
  EXPECT_EQ(&state.subscriptionStoreProvider(), store.get());
  EXPECT_EQ(state.subscriptionSnapshotProvider().phase, SubscriptionPhase::empty);
  EXPECT_EQ(state.phase(), "empty");

  int changes = 0;
  QObject::connect(&state, &SubscriptionState::snapshotChanged, [&changes] { ++changes; });
  QProperty<QString> shownPhase;
  // The binding is made while the phase is still "empty"; shownPhase can turn to "unreachable"
  // below only if the state notifies its bindable property.
  shownPhase.setBinding(state.bindablePhase().makeBinding());

  QCoro::waitFor(provider.restore());
  EXPECT_GT(changes, 0);
  EXPECT_EQ(state.phase(), "unreachable");
  EXPECT_EQ(shownPhase.value(), "unreachable");
  EXPECT_THAT(state.message().toStdString(), HasSubstr("not https"));
  EXPECT_FALSE(state.fromCache());
  EXPECT_TRUE(state.locations().isEmpty());
  EXPECT_EQ(state.subscriptionSnapshotProvider().phase, SubscriptionPhase::unreachable);
  // The provider can be supplied once; even handing over the same one again is an error.
  EXPECT_THROW(state.supplyServiceProvider(provider), std::logic_error);
}

}  // namespace
}  // namespace karvo
