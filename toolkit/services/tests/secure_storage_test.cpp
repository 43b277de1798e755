// Secure storage over the channel: the operations against a store in memory (with the keychain's
// asynchronous answers and its failures), the argument checks, and the same operations against a
// real Secret Service when one can be reached.
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include <QCoreApplication>
#include <QUuid>
#include <map>
#include <set>

#include "channel_call.h"
#include "secure_storage_plugin.h"

namespace karvo::toolkit::services {
namespace {

using testing::callChannel;
using Status = StoreOutcome::Status;

// Items in memory. Every operation first yields to the event loop, as keychain jobs do, so calls
// that are not serialized would interleave.
class MemoryBackend : public SecureStoreBackend {
 public:
  std::map<QString, QString> items;
  Status failEverything = Status::ok;  // unavailable or failed to make every operation fail
  std::set<QString> failingWrites;     // writes of these keys fail

  // A named task: g++ 12 mishandles temporaries inside co_await expressions.
  static QCoro::Task<> yield() {
    auto pause = QCoro::sleepFor(std::chrono::milliseconds(1));
    co_await pause;
  }

  QCoro::Task<StoreOutcome> readItem(QString key) override {
    auto pause = yield();
    co_await pause;
    if (failEverything != Status::ok) co_return StoreOutcome{failEverything, {}, "broken"};
    auto it = items.find(key);
    if (it == items.end()) co_return StoreOutcome{Status::notFound, {}, {}};
    co_return StoreOutcome{Status::ok, it->second, {}};
  }
  QCoro::Task<StoreOutcome> writeItem(QString key, QString value) override {
    auto pause = yield();
    co_await pause;
    if (failEverything != Status::ok) co_return StoreOutcome{failEverything, {}, "broken"};
    if (failingWrites.contains(key)) co_return StoreOutcome{Status::failed, {}, "refused"};
    items[key] = value;
    co_return StoreOutcome{};
  }
  QCoro::Task<StoreOutcome> deleteItem(QString key) override {
    auto pause = yield();
    co_await pause;
    if (failEverything != Status::ok) co_return StoreOutcome{failEverything, {}, "broken"};
    if (items.erase(key) == 0) co_return StoreOutcome{Status::notFound, {}, {}};
    co_return StoreOutcome{};
  }
};

Map keyed(const std::string& key) {
  return Map{{"key", key}};
}
Map keyed(const std::string& key, Value value) {
  return Map{{"key", key}, {"value", value}};
}

// The operations a caller relies on, against whichever backend the fixture gives.
void exerciseOperations(Messenger& messenger) {
  auto call = [&](const std::string& method, const Value& args = {}) {
    return callChannel(messenger, kSecureStorageChannel, method, args);
  };
  ASSERT_EQ(call("deleteAll"), testing::success({}));
  EXPECT_EQ(call("read", keyed("karvo.device_id")), testing::success({}));
  EXPECT_EQ(call("readAll"), testing::success(Map{}));

  // Calls sent together are answered in order, each after its own work.
  std::vector<MethodResult> answers;
  MethodChannel channel(messenger.app(), kSecureStorageChannel);
  auto collect = [&](MethodResult r) { answers.push_back(std::move(r)); };
  channel.invokeMethod("write", keyed("karvo.device_id", "0b5e…"), collect);
  channel.invokeMethod("write", keyed("karvo.clash_secret", "s3cret"), collect);
  channel.invokeMethod("write", keyed("karvo.device_id", "d-2"), collect);
  channel.invokeMethod("readAll", {}, collect);
  channel.invokeMethod("delete", keyed("karvo.clash_secret"), collect);
  channel.invokeMethod("delete", keyed("karvo.clash_secret"), collect);
  channel.invokeMethod("read", keyed("karvo.clash_secret"), collect);
  channel.invokeMethod("read", keyed("karvo.device_id"), collect);
  ASSERT_TRUE(QTest::qWaitFor([&] { return answers.size() == 8; }, testing::kWaitMs));
  EXPECT_EQ(answers[0], testing::success({}));
  EXPECT_EQ(answers[1], testing::success({}));
  EXPECT_EQ(answers[2], testing::success({}));
  EXPECT_EQ(answers[3],
            testing::success(Map{{"karvo.device_id", "d-2"}, {"karvo.clash_secret", "s3cret"}}));
  EXPECT_EQ(answers[4], testing::success({}));
  EXPECT_EQ(answers[5], testing::success({}));  // nothing left to delete is no error
  EXPECT_EQ(answers[6], testing::success({}));
  EXPECT_EQ(answers[7], testing::success("d-2"));

  EXPECT_EQ(call("write", keyed("karvo.subscription", "{\"schema\":1}")), testing::success({}));
  EXPECT_EQ(call("deleteAll"), testing::success({}));
  EXPECT_EQ(call("readAll"), testing::success(Map{}));
  EXPECT_EQ(call("read", keyed("karvo.subscription")), testing::success({}));
}

class SecureStorageTest : public ::testing::Test {
 protected:
  SecureStorageTest() {
    auto owned = std::make_unique<MemoryBackend>();
    backend = owned.get();
    registry.add(std::make_unique<SecureStoragePlugin>(std::move(owned)));
  }
  MethodResult call(const std::string& method, const Value& args = {}) {
    return callChannel(messenger, kSecureStorageChannel, method, args);
  }

  Messenger messenger;
  PluginRegistry registry{messenger};
  MemoryBackend* backend = nullptr;
};

TEST_F(SecureStorageTest, ReadsWritesAndDeletesInCallOrder) {
  exerciseOperations(messenger);
  // Only the index item may remain, and it is empty.
  EXPECT_TRUE(backend->items.empty());
}

TEST_F(SecureStorageTest, RefusesBadArguments) {
  const std::string longKey(kMaxKeyBytes + 1, 'k');
  const std::string longValue(kMaxValueBytes + 1, 'v');
  struct Case {
    std::string method;
    Value args;
    std::string message;
  } cases[] = {
      {"read", {}, "read: a key is required"},
      {"read", Map{{"key", 5}}, "read: a key is required"},
      {"read", keyed(""), "read: a key is required"},
      {"delete", keyed(longKey), "delete: the key is too long"},
      {"write", keyed("a\nb", "v"), "write: the key contains a control character"},
      {"write", keyed(kSecureStorageIndexKey, "[]"), "write: the key is reserved"},
      {"write", keyed("k"), "write: a string value is required"},
      {"write", keyed("k", 5), "write: a string value is required"},
      {"write", keyed("k", longValue), "write: the value is too long"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.method, c.args), testing::failure("bad_args", c.message)) << c.message;
  }
  EXPECT_EQ(call("unknown"), MethodResult(NotImplemented{}));
  EXPECT_TRUE(backend->items.empty());

  // The bounds themselves are accepted.
  EXPECT_EQ(call("write", keyed(std::string(kMaxKeyBytes, 'k'), std::string(kMaxValueBytes, 'v'))),
            testing::success({}));
}

TEST_F(SecureStorageTest, ReportsAnUnreachableOrRefusingStore) {
  backend->failEverything = Status::unavailable;
  for (const char* method : {"read", "write", "delete", "readAll", "deleteAll"}) {
    EXPECT_EQ(call(method, keyed("k", "secret-value")),
              testing::failure("unavailable", "secure storage is unavailable: broken"))
        << method;
  }
  backend->failEverything = Status::failed;
  EXPECT_EQ(call("write", keyed("k", "secret-value")),
            testing::failure("failed", "secure storage write failed: broken"));
  EXPECT_EQ(call("readAll"), testing::failure("failed", "secure storage read failed: broken"));
  EXPECT_EQ(call("deleteAll"), testing::failure("failed", "secure storage delete failed: broken"));
}

TEST_F(SecureStorageTest, AFailedWriteLeavesReadAllAndDeleteAllWorking) {
  ASSERT_EQ(call("write", keyed("a", "1")), testing::success({}));
  backend->failingWrites = {"b"};
  EXPECT_EQ(call("write", keyed("b", "2")),
            testing::failure("failed", "secure storage write failed: refused"));
  EXPECT_EQ(call("readAll"), testing::success(Map{{"a", "1"}}));
  // A damaged index is replaced, not fatal.
  backend->items[kSecureStorageIndexKey] = "not json";
  EXPECT_EQ(call("write", keyed("c", "3")), testing::success({}));
  EXPECT_EQ(call("readAll"), testing::success(Map{{"c", "3"}}));
  EXPECT_EQ(call("deleteAll"), testing::success({}));
  EXPECT_EQ(backend->items, (std::map<QString, QString>{{"a", "1"}}));
}

// The same operations against the user's real Secret Service, under a service name of its own.
// Run it with one available, for instance:
//   dbus-run-session -- sh -c 'echo -n "" | gnome-keyring-daemon --unlock --components=secrets;
//                              ./toolkit_services_tests --gtest_filter=SecretService*'
TEST(SecretServiceTest, OperationsAgainstTheRealKeychain) {
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
    GTEST_SKIP() << "no D-Bus session bus, so no Secret Service to test against";
  }
  const QString service =
      QStringLiteral("app.karvo.tests.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
  Messenger messenger;
  PluginRegistry registry(messenger);
  registry.add(std::make_unique<SecureStoragePlugin>(std::make_unique<KeychainBackend>(service)));
  // Reading finds nothing even where nothing could be stored; a write tells.
  const MethodResult probe =
      callChannel(messenger, kSecureStorageChannel, "write", keyed("probe", "p"));
  if (testing::errorCode(probe) == "unavailable") {
    GTEST_SKIP() << "no usable Secret Service: " << std::get<MethodError>(probe).message;
  }
  ASSERT_EQ(probe, testing::success({}));
  exerciseOperations(messenger);
}

}  // namespace
}  // namespace karvo::toolkit::services
