// Storage failures become typed errors with fixed texts, the queue survives them, the device id
// falls back to one that is not stored, and no secret or device id reaches a log line or an
// error text. Also: a keychain with no Secret Service behind it, in a child process.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStringList>
#include <mutex>
#include <thread>

#include "device/device_id.h"
#include "log_capture.h"
#include "subscription/keychain_secure_items.h"
#include "subscription/subscription_store.h"
#include "task_runner.h"

namespace karvo {
namespace {

using test::LogCapture;
using test::run;

const std::string kUrl = "https://localhost:8443/app/abcd1234";

// Gives the text of the expected error type. An exception of another type passes through and fails
// the test, and a task that succeeds gives "(no error)", which matches none of the expected texts.
template <typename Error, typename Task>
std::string errorText(Task task) {
  try {
    run(std::move(task));
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

// Creates the application before the fixture's members: the store needs it at construction.
struct WithApplication {
  WithApplication() { test::ensureApplication(); }
};

class StoreFailureTest : public ::testing::Test, private WithApplication {
 protected:
  InMemorySubscriptionStore store;
};

TEST_F(StoreFailureTest, RefusalsBecomeTypedErrorsNamingTheOperation) {
  store.items().failOperation("read", "AccessDenied");
  store.items().failOperation("write", "NoBackendAvailable");
  store.items().failOperation("delete", "CouldNotDeleteEntry");
  EXPECT_EQ(errorText<SubscriptionStoreException>(store.readRecord()),
            "subscription store: read refused (AccessDenied)");
  EXPECT_EQ(errorText<SubscriptionStoreException>(store.readDeviceId()),
            "subscription store: read refused (AccessDenied)");
  EXPECT_EQ(errorText<SubscriptionStoreException>(store.writeClashSecret("x")),
            "subscription store: write refused (NoBackendAvailable)");
  // replaceRecordIf passes read failures through.
  EXPECT_EQ(errorText<SubscriptionStoreException>(store.replaceRecordIf(NoSubscription{1}, 0)),
            "subscription store: read refused (AccessDenied)");

  store.items().clearFailures();
  // A legacy item gives the store something to migrate, so that replacing the record also involves
  // a delete.
  store.items().setItem("karvo.manifest_url", kUrl);
  store.items().failOperation("delete", "CouldNotDeleteEntry");
  // The record is written; removing the legacy items fails, so they are tried again next time.
  EXPECT_EQ(errorText<SubscriptionStoreException>(store.replaceRecordNext(NoSubscription{0})),
            "subscription store: delete refused (CouldNotDeleteEntry)");
  EXPECT_TRUE(store.legacyMigrationPending());
  store.items().clearFailures();
  // The new record is in place although the call threw. It was passed with revision 0 and stored
  // with 1, since replaceRecordNext numbers the record itself.
  EXPECT_EQ(run(store.readRecord()), SubscriptionRecord(NoSubscription{1}));
  run(store.replaceRecordNext(NoSubscription{0}));
  EXPECT_FALSE(store.legacyMigrationPending());
  EXPECT_EQ(store.items().item("karvo.manifest_url"), nullptr);
}

TEST_F(StoreFailureTest, UnreadableStoredRevisionTakesTheRecordsOwn) {
  store.items().setItem("karvo.subscription", SubscriptionRecord(NoSubscription{40}).toJson());
  store.items().failOperation("read", "AccessDenied");
  // The stored record has revision 40, which cannot be read, so there is nothing to count on from.
  // The record keeps the 5 it was given, and the write goes ahead.
  auto written = run(store.replaceRecordNext(PendingSubscriptionLink{5, kUrl}));
  EXPECT_EQ(written, SubscriptionRecord(PendingSubscriptionLink{5, kUrl}));
  store.items().clearFailures();
  EXPECT_EQ(run(store.readRecord()), written);
}

TEST_F(StoreFailureTest, AFailedReplacementDoesNotBlockTheNextOne) {
  // The second replacement is queued behind the first, which loses its compare-and-swap.
  auto both = [](SecureSubscriptionStore* store, std::string* firstError,
                 std::optional<SubscriptionRecord>* second) -> QCoro::Task<> {
    auto first = store->replaceRecordIf(NoSubscription{1}, 5);
    // Both replacements are started before either is awaited, which puts the second one in the
    // queue while the first is still unfinished.
    auto next = store->replaceRecordNext(NoSubscription{0});
    try {
      co_await std::move(first);
    } catch (const SubscriptionStoreConflict& e) {
      *firstError = e.what();
    }
    second->emplace(co_await std::move(next));
  };
  std::string firstError;
  std::optional<SubscriptionRecord> second;
  run(both(&store, &firstError, &second));
  // Revision 5 was expected but the store is empty, hence "found null". As the first replacement
  // wrote nothing, the second one starts the numbering at 1.
  EXPECT_EQ(firstError, "subscription store: record moved on (expected revision 5, found null)");
  EXPECT_EQ(second, SubscriptionRecord(NoSubscription{1}));
}

TEST_F(StoreFailureTest, ItemsCarryTheirAccessClassAndLegacyItemsGoInOrder) {
  // The items are planted in an order different from the expected one, so the deletes cannot match
  // just by following the order of insertion.
  for (const char* key : {"ostrel.cached_manifest", "karvo.cached_manifest", "ostrel.manifest_url",
                          "karvo.manifest_url"}) {
    store.items().setItem(key, kUrl);
  }
  run(store.replaceRecordNext(NoSubscription{0}));
  run(store.writeDeviceId("id"));
  run(store.writeClashSecret("secret"));
  EXPECT_EQ(store.items().item("karvo.subscription")->access, ItemAccess::afterFirstUnlock);
  EXPECT_EQ(store.items().item("karvo.device_id")->access, ItemAccess::whenUnlocked);
  EXPECT_EQ(store.items().item("karvo.clash_secret")->access, ItemAccess::whenUnlocked);

  std::vector<std::string> deletes;
  for (const auto& op : store.items().operations()) {
    // rfind with position 0 can match only at the start of the text, which makes it a prefix test.
    if (op.rfind("delete ", 0) == 0) deletes.push_back(op);
  }
  EXPECT_EQ(deletes, (std::vector<std::string>{
                         "delete karvo.manifest_url", "delete ostrel.manifest_url",
                         "delete karvo.cached_manifest", "delete ostrel.cached_manifest"}));
  // From then on the legacy items are never looked at again.
  const auto before = store.items().operations().size();
  run(store.replaceRecordNext(NoSubscription{0}));
  for (auto i = before; i < store.items().operations().size(); ++i) {
    // Each legacy name contains "manifest" and the current record's name does not, so this one
    // search covers reads as well as deletes of all four.
    EXPECT_EQ(store.items().operations()[i].find("manifest"), std::string::npos);
  }
}

TEST_F(StoreFailureTest, StoreBelongsToTheMainThread) {
  std::string message;
  std::thread worker([&message] {
    try {
      // The constructor itself must throw, before the store can be used from the wrong thread. The
      // exception is caught inside the thread, since one that escaped would end the process.
      InMemorySubscriptionStore elsewhere;
    } catch (const std::logic_error& e) {
      message = e.what();
    }
  });
  // The text is read only after the join, so the two threads do not touch it at the same time.
  worker.join();
  EXPECT_EQ(message, "SecureSubscriptionStore belongs to the root isolate");
}

TEST(DeviceId, GeneratesVersion4UuidsInLowerCase) {
  // The fixed 4 is the UUID version, and the fourth group starts with 8, 9, a or b, which marks
  // the standard variant.
  const QRegularExpression shape(
      "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = generateDeviceId();
    EXPECT_TRUE(shape.match(QString::fromStdString(id)).hasMatch()) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so 64 entries mean that no identifier came up twice.
  EXPECT_EQ(seen.size(), 64u);
}

TEST_F(StoreFailureTest, EnsureDeviceIdUsesStoresOrFallsBack) {
  // Absent: generated and stored; the next call reads it back.
  auto id = run(ensureDeviceId(store));
  ASSERT_NE(store.items().item("karvo.device_id"), nullptr);
  EXPECT_EQ(store.items().item("karvo.device_id")->value, id);
  EXPECT_EQ(run(ensureDeviceId(store)), id);

  // A write that fails: the identifier made for it is used and not stored.
  InMemorySubscriptionStore failingWrite;
  failingWrite.items().failOperation("write", "AccessDenied");
  auto temporary = run(ensureDeviceId(failingWrite));
  EXPECT_EQ(temporary.size(), 36u);
  EXPECT_EQ(failingWrite.items().item("karvo.device_id"), nullptr);
  // The fallback is not remembered: a second call on the same store makes a new identifier.
  EXPECT_NE(run(ensureDeviceId(failingWrite)), temporary);  // the next start tries again

  // A read that fails: a fresh identifier, nothing written.
  InMemorySubscriptionStore failingRead;
  failingRead.items().setItem("karvo.device_id", "stored-but-unreadable");
  failingRead.items().failOperation("read", "AccessDenied");
  auto fresh = run(ensureDeviceId(failingRead));
  EXPECT_NE(fresh, "stored-but-unreadable");
  EXPECT_EQ(fresh.size(), 36u);
  for (const auto& op : failingRead.items().operations()) {
    // The recorded operations are checked as well as the result, because a write after a failed
    // read would replace an identifier that may still be good.
    EXPECT_EQ(op.rfind("write", 0), std::string::npos) << op;
  }
}

TEST_F(StoreFailureTest, SecretsAndDeviceIdNeverReachLogsOrErrors) {
  // The capture is installed first, so that all failures below are logged while it is active.
  LogCapture capture;
  const std::string secret = "Zq8-secret-value-Zq8-secret-0001";
  std::vector<std::string> errors;

  InMemorySubscriptionStore failing;
  failing.items().failOperation("write", "AccessDenied");
  failing.items().setItem("karvo.clash_secret", secret);
  try {
    run(failing.writeClashSecret(secret));
  } catch (const SubscriptionStoreException& e) {
    errors.push_back(e.what());
    // Both text forms of the error are collected, since either could end up in a log or on the
    // screen.
    errors.push_back(e.toString());
  }
  const std::string deviceId = run(ensureDeviceId(failing));  // logs the failure
  failing.items().failOperation("read", "AccessDenied");
  const std::string other = run(ensureDeviceId(failing));
  try {
    run(failing.readClashSecret());
  } catch (const SubscriptionStoreException& e) {
    errors.push_back(e.what());
  }

  EXPECT_FALSE(LogCapture::lines().isEmpty());  // the failures were reported
  for (const QString& line : LogCapture::lines()) {
    for (const std::string& hidden : {secret, deviceId, other}) {
      EXPECT_FALSE(line.contains(QString::fromStdString(hidden))) << line.toStdString();
    }
  }
  // Two texts come from the failed write and one from the failed read. A call that did not throw
  // would leave fewer, and the search below would then prove less than it seems to.
  ASSERT_EQ(errors.size(), 3u);
  for (const auto& text : errors) {
    for (const std::string& hidden : {secret, deviceId, other}) {
      EXPECT_EQ(text.find(hidden), std::string::npos) << text;
    }
  }
}

// Run as a child with a session bus address that leads nowhere: the keychain must refuse with
// typed errors, not crash or hang, and the error texts must not carry the values.
TEST(SecretServiceAbsent, ChildGetsTypedErrors) {
  // In a normal run of the whole suite this test is skipped; the variable is set by the parent
  // test below.
  if (qEnvironmentVariable("KARVO_STORE_TEST_CHILD") != QLatin1String("1")) {
    GTEST_SKIP() << "runs only as the child of SecretServiceAbsent.KeychainRefusesWithTypedErrors";
  }
  test::ensureApplication();
  SecureSubscriptionStore store(std::make_shared<KeychainSecureItems>("karvo-store-test-absent"));
  const std::string secret = "absent-secret-absent-secret-0001";
  std::string readError = errorText<SubscriptionStoreException>(store.readRecord());
  std::string writeError = errorText<SubscriptionStoreException>(store.writeClashSecret(secret));
  // Just the fixed beginning is compared, because the reason in the parentheses comes from the
  // keychain backend and may differ between systems.
  EXPECT_EQ(readError.rfind("subscription store: read refused (", 0), 0u) << readError;
  EXPECT_EQ(writeError.rfind("subscription store: write refused (", 0), 0u) << writeError;
  EXPECT_EQ(writeError.find(secret), std::string::npos);
  std::printf("child errors: %s | %s\n", readError.c_str(), writeError.c_str());
}

TEST(SecretServiceAbsent, KeychainRefusesWithTypedErrors) {
  test::ensureApplication();
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("KARVO_STORE_TEST_CHILD", "1");
  env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/karvo-store-test-bus");
  env.remove("DISPLAY");  // no X11 autolaunch of a bus either
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  // The child is this same test program, limited by the filter to one test, so that the changed
  // environment does not affect the others.
  child.start(QCoreApplication::applicationFilePath(),
              {"--gtest_filter=SecretServiceAbsent.ChildGetsTypedErrors"});
  ASSERT_TRUE(child.waitForStarted(10000));
  const bool finished = child.waitForFinished(60000);
  // A hung child is killed and then waited for, so that its output can be collected and the
  // QProcess is not destroyed while the child still runs.
  if (!finished) child.kill(), child.waitForFinished(5000);
  const QString output = QString::fromUtf8(child.readAll());
  ASSERT_TRUE(finished) << "the child hung:\n" << output.toStdString();
  EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
  EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
  // The exit code alone is not enough: a skipped test, or a filter that matches nothing, also ends
  // with 0. The count of one passed test shows that the child's checks really ran.
  EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

}  // namespace
}  // namespace karvo
