// The subscription store against both backends: in memory, and a real Secret Service through
// QtKeychain (skipped, with the reason, when none answers). Each keychain test uses a service
// name of its own and deletes its items afterwards.
#include "subscription/subscription_store.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>
#include <QString>
#include <memory>

#include "subscription/keychain_secure_items.h"
#include "task_runner.h"

namespace karvo {
namespace {

using test::run;

// Keeps its scheme on purpose: a legacy url without one is not read as a record.
const std::string kLegacyUrl = "https://localhost:8443/app/abcd1234";
// TearDown removes exactly these keys. A test that seeds another key must add it here, or the item
// stays behind in the real keyring.
const char* const kAllKeys[] = {
    "karvo.subscription",  "karvo.device_id",       "karvo.clash_secret",    "karvo.manifest_url",
    "ostrel.manifest_url", "karvo.cached_manifest", "ostrel.cached_manifest"};

// The two backend types are only tags: their kKeychain constant selects the branch of SetUp at
// compile time and the suite's name suffix.
struct MemoryBackend {
  static constexpr bool kKeychain = false;
};
struct KeychainBackend {
  static constexpr bool kKeychain = true;
};

// Every test body runs once for each backend. The stores made by newStore share _items, while seed
// and item go past the store to the raw items, so a test can plant old or corrupt data and see
// what was really stored.
template <typename Backend>
class SubscriptionStoreTest : public ::testing::Test {
 protected:
  // Ends with _items set, or with the test skipped and _items null. GTEST_SKIP returns from SetUp
  // and keeps the body from running, but TearDown still runs, so it has to cope with the null
  // pointer.
  void SetUp() override {
    test::ensureApplication();
    if constexpr (Backend::kKeychain) {
      if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        GTEST_SKIP() << "no D-Bus session bus, so no Secret Service (run under dbus-run-session "
                        "-- scripts/with-keyring)";
      }
      // 64 random bits as 16 hex digits, padded with zeros: the value 5 would give
      // karvo-store-test-0000000000000005. Runs at the same time therefore do not see each other's
      // items.
      const QString service =
          QStringLiteral("karvo-store-test-%1")
              .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
      _items = std::make_shared<KeychainSecureItems>(service);
      // A read of a key that no test writes shows whether the service answers at all. A missing
      // item is no error here; only SubscriptionStoreException leads to the skip.
      try {
        (void)run(_items->read("karvo.probe"));
      } catch (const SubscriptionStoreException& e) {
        // Without the reset, TearDown would call the unreachable service once for each key.
        _items.reset();
        GTEST_SKIP() << "no Secret Service answers: " << e.what();
      }
    } else {
      _items = std::make_shared<InMemorySecureItems>();
    }
  }

  void TearDown() override {
    if (!_items) return;
    for (const char* key : kAllKeys) {
      // The try block is inside the loop so that a failure on one key does not keep the remaining
      // ones from being removed.
      try {
        run(_items->remove(key));
      } catch (const SubscriptionStoreException&) {
        // Nothing else to do: the service name is unique to this test.
      }
    }
  }

  std::unique_ptr<SecureSubscriptionStore> newStore() {
    return std::make_unique<SecureSubscriptionStore>(_items);
  }
  void seed(const std::string& key, const std::string& value) {
    run(_items->write(key, value, ItemAccess::whenUnlocked));
  }
  std::optional<std::string> item(const std::string& key) { return run(_items->read(key)); }

  std::shared_ptr<SecureItems> _items;
};

using Backends = ::testing::Types<MemoryBackend, KeychainBackend>;
// GoogleTest calls GetName for each type and appends the result to the suite name, as in
// SubscriptionStoreTest/InMemory.EmptyStoreHasNothing.
class BackendNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    return T::kKeychain ? "SecretService" : "InMemory";
  }
};
TYPED_TEST_SUITE(SubscriptionStoreTest, Backends, BackendNames);

// The readers return nullopt for items that were never written; absence is not an error. The tests
// reach fixture members through this-> because the base class depends on the type parameter.
TYPED_TEST(SubscriptionStoreTest, EmptyStoreHasNothing) {
  auto store = this->newStore();
  EXPECT_EQ(run(store->readRecord()), std::nullopt);
  EXPECT_EQ(run(store->readManifestUrl()), std::nullopt);
  EXPECT_EQ(run(store->readDeviceId()), std::nullopt);
  EXPECT_EQ(run(store->readClashSecret()), std::nullopt);
}

// Each write must name the revision it replaces: nullopt for the first, then 4, 5 and 6. The first
// body contains quotes and a two-byte UTF-8 character, so escaping and non-ASCII bytes are covered
// too.
TYPED_TEST(SubscriptionStoreTest, EveryVariantRoundTrips) {
  auto store = this->newStore();
  const SubscriptionRecord records[] = {
      ActiveSubscription{4, kLegacyUrl, "{\"catalog\": \"\xD0\xBA\"}", CatalogVersion{"m", 1, 2}},
      PendingSubscriptionLink{5, kLegacyUrl},
      LegacySubscription{6, kLegacyUrl, "cached"},
      NoSubscription{7},
  };
  std::optional<int64_t> expected;
  for (const auto& record : records) {
    run(store->replaceRecordIf(record, expected));
    EXPECT_EQ(run(store->readRecord()), record);
    expected = record.revision();
  }
  EXPECT_EQ(run(store->readManifestUrl()), std::nullopt);  // an empty record has no url
}

// Url and cached body are looked up separately: at first the url comes from the ostrel item, as
// the karvo one is missing, while the body comes from the karvo item, which wins over the ostrel
// one. Such a record has revision 0.
TYPED_TEST(SubscriptionStoreTest, LegacyItemsReadAsALegacyRecord) {
  this->seed("ostrel.manifest_url", kLegacyUrl);
  this->seed("karvo.cached_manifest", "karvo body");
  this->seed("ostrel.cached_manifest", "ostrel body");
  auto store = this->newStore();
  EXPECT_EQ(run(store->readRecord()), (LegacySubscription{0, kLegacyUrl, "karvo body"}));
  EXPECT_EQ(run(store->readManifestUrl()), kLegacyUrl);

  // The karvo item wins over the ostrel one; no cached body gives no candidate.
  this->seed("karvo.manifest_url", "https://localhost:8443/app/newer123");
  run(this->_items->remove("karvo.cached_manifest"));
  run(this->_items->remove("ostrel.cached_manifest"));
  EXPECT_EQ(run(store->readRecord()),
            (LegacySubscription{0, "https://localhost:8443/app/newer123", std::nullopt}));
}

// An unusable legacy url gives no record instead of a corruption error, and the cached body alone
// does not make one.
TYPED_TEST(SubscriptionStoreTest, LegacyUrlWithoutSchemeIsNoRecord) {
  this->seed("karvo.manifest_url", "localhost/app/abcd1234");
  this->seed("karvo.cached_manifest", "body");
  EXPECT_EQ(run(this->newStore()->readRecord()), std::nullopt);
}

// All four legacy items must go with the first write, whatever that record is about. An item left
// behind could be read as a subscription again if the record were ever missing.
TYPED_TEST(SubscriptionStoreTest, FirstRecordWriteRemovesTheLegacyItems) {
  for (const char* key : {"karvo.manifest_url", "ostrel.manifest_url", "karvo.cached_manifest",
                          "ostrel.cached_manifest"}) {
    this->seed(key, kLegacyUrl);
  }
  auto store = this->newStore();
  EXPECT_TRUE(store->legacyMigrationPending());
  // A record unrelated to the legacy items.
  auto written =
      run(store->replaceRecordNext(PendingSubscriptionLink{0, "https://other.test/app/k1234567"}));
  EXPECT_EQ(written.revision(), 1);  // the legacy record counted as revision 0
  EXPECT_FALSE(store->legacyMigrationPending());
  for (const char* key : {"karvo.manifest_url", "ostrel.manifest_url", "karvo.cached_manifest",
                          "ostrel.cached_manifest"}) {
    EXPECT_EQ(this->item(key), std::nullopt) << key;
  }
  // Forgetting the record afterwards does not bring the legacy subscription back.
  run(store->replaceRecordNext(NoSubscription{0}));
  // The given revision 0 became 2 because revision 1 was stored. The empty state is itself a
  // stored record, so the read returns NoSubscription and not nullopt.
  EXPECT_EQ(run(store->readRecord()), SubscriptionRecord(NoSubscription{2}));
}

// The revision written is the larger of the given one and the stored one plus 1, with no record
// counting as 0. Stored 7 and given 3 gives 8, given 12 stays 12; with nothing stored, 0 becomes 1
// and 5 stays 5.
TYPED_TEST(SubscriptionStoreTest, ReplaceNextNeverGoesBackwards) {
  struct Case {
    std::optional<int64_t> stored;
    int64_t given;
    int64_t written;
  };
  const Case cases[] = {
      {7, 3, 8}, {7, 7, 8}, {7, 12, 12}, {std::nullopt, 0, 1}, {std::nullopt, 5, 5}};
  for (const auto& c : cases) {
    auto store = this->newStore();
    // The cases share one set of items, so the record of the previous case has to go first;
    // otherwise the rows with nothing stored would compare against it.
    run(this->_items->remove("karvo.subscription"));
    if (c.stored)
      this->seed("karvo.subscription", SubscriptionRecord(NoSubscription{*c.stored}).toJson());
    SubscriptionRecord given = ActiveSubscription{c.given, kLegacyUrl, "raw", std::nullopt};
    auto written = run(store->replaceRecordNext(given));
    // Only the revision may differ from what was given, and the returned record must be the one
    // that a later read finds.
    EXPECT_EQ(written, given.withRevision(c.written)) << c.given;
    EXPECT_EQ(run(store->readRecord()), written);
  }
}

// replaceRecordIf writes the record as given, and only if the stored revision equals the expected
// one. On a mismatch it throws with both revisions and leaves the stored record alone.
TYPED_TEST(SubscriptionStoreTest, ReplaceIfComparesTheStoredRevision) {
  auto store = this->newStore();
  const SubscriptionRecord first = PendingSubscriptionLink{8, kLegacyUrl};
  run(store->replaceRecordIf(first, std::nullopt));  // no record, none expected
  EXPECT_EQ(run(store->readRecord()), first);

  try {
    run(store->replaceRecordIf(NoSubscription{9}, 7));
    ADD_FAILURE() << "no conflict";
  } catch (const SubscriptionStoreConflict& e) {
    EXPECT_EQ(e.expected(), 7);
    EXPECT_EQ(e.found(), 8);
    EXPECT_STREQ(e.what(), "subscription store: record moved on (expected revision 7, found 8)");
  }
  try {
    // An expected nullopt means that there must be no record, not that any record will do.
    run(store->replaceRecordIf(NoSubscription{9}, std::nullopt));
    ADD_FAILURE() << "no conflict";
  } catch (const SubscriptionStoreConflict& e) {
    EXPECT_STREQ(e.what(), "subscription store: record moved on (expected revision null, found 8)");
  }
  EXPECT_EQ(run(store->readRecord()), first);

  // A corrupt record is a conflict with nothing found, and stays as it is.
  this->seed("karvo.subscription", R"({"schema":2})");
  try {
    run(store->replaceRecordIf(NoSubscription{9}, 8));
    ADD_FAILURE() << "no conflict";
  } catch (const SubscriptionStoreConflict& e) {
    EXPECT_EQ(e.found(), std::nullopt);
    EXPECT_STREQ(e.what(), "subscription store: record moved on (expected revision 8, found null)");
  }
  // Looks at the raw item, since readRecord throws on this text.
  EXPECT_EQ(this->item("karvo.subscription"), R"({"schema":2})");
  // Corruption reaches the reader as an exception. Returning nullopt would make a damaged record
  // look like an empty store.
  EXPECT_THROW((void)run(store->readRecord()), SubscriptionRecordCorrupt);
  EXPECT_THROW((void)run(store->readManifestUrl()), SubscriptionRecordCorrupt);

  // replaceRecordNext writes over a corrupt record with the record's own revision.
  auto written = run(store->replaceRecordNext(NoSubscription{4}));
  EXPECT_EQ(written, SubscriptionRecord(NoSubscription{4}));
}

TYPED_TEST(SubscriptionStoreTest, ReplacementsRunOneAtATimeAcrossStores) {
  // Two stores of the same process over the same items, replacing at once: without the shared
  // queue both would read "no record" and write revision 1.
  auto a = this->newStore();
  auto b = this->newStore();
  test::ensureApplication();
  std::optional<SubscriptionRecord> first, second;
  // The lambda captures nothing and gets all it needs as parameters, which are copied into the
  // coroutine frame and so stay valid across the suspensions.
  auto both = [](SecureSubscriptionStore* a, SecureSubscriptionStore* b,
                 std::optional<SubscriptionRecord>* first,
                 std::optional<SubscriptionRecord>* second) -> QCoro::Task<> {
    // A QCoro task starts running when it is called, so both replacements are under way before the
    // first co_await. Awaiting the first call before making the second would remove the overlap
    // under test.
    auto one = a->replaceRecordNext(PendingSubscriptionLink{0, kLegacyUrl});
    auto two = b->replaceRecordNext(NoSubscription{0});
    first->emplace(co_await std::move(one));
    second->emplace(co_await std::move(two));
  };
  run(both(a.get(), b.get(), &first, &second));
  // The queue keeps the order of the calls: the first finds no record and writes 1, the second
  // finds 1 and writes 2.
  EXPECT_EQ(first->revision(), 1);
  EXPECT_EQ(second->revision(), 2);
  EXPECT_EQ(run(a->readRecord()), SubscriptionRecord(NoSubscription{2}));
}

// Neither item counts as a subscription, so readRecord still finds nothing. The second
// writeClashSecret shows that a write replaces the old value without any revision check.
TYPED_TEST(SubscriptionStoreTest, DeviceIdAndClashSecretAreSeparateItems) {
  auto store = this->newStore();
  run(store->writeDeviceId("0f8e4c1a-5b2d-4e6f-9a7b-1c2d3e4f5a6b"));
  run(store->writeClashSecret("s3cr3t-s3cr3t-s3cr3t-s3cr3t-abcd"));
  EXPECT_EQ(run(store->readDeviceId()), "0f8e4c1a-5b2d-4e6f-9a7b-1c2d3e4f5a6b");
  EXPECT_EQ(run(store->readClashSecret()), "s3cr3t-s3cr3t-s3cr3t-s3cr3t-abcd");
  EXPECT_EQ(run(store->readRecord()), std::nullopt);
  run(store->writeClashSecret("another-secret-another-secret-00"));
  EXPECT_EQ(run(store->readClashSecret()), "another-secret-another-secret-00");
}

}  // namespace
}  // namespace karvo
