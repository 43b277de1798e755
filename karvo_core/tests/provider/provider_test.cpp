// The subscription provider against the catalog test server over real TLS: mirror fallback, the
// shared budget, rollback refusal, imports that fail or overlap, storage failures, forget.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoroTask>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <algorithm>
#include <memory>

#include "async/blocking_wait.h"
#include "../fetch/catalog_server_process.h"
#include "config/catalog_keys.h"
#include "subscription/deep_link.h"
#include "subscription/provider_legacy_recheck.h"
#include "subscription/subscription_provider.h"

namespace karvo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Accepts TCP connections and never says a word: a catalog server that hangs before TLS.
class SilentServer {
 public:
  // Port 0 lets the system pick a free port, which base() and mirrorBase() read back, so several
  // instances can run side by side in one test.
  SilentServer() {
    _server.listen(QHostAddress::LocalHost, 0);
    // One newConnection signal may stand for several queued connections, so the loop drains the
    // queue until nextPendingConnection() returns null; counting signals instead could come out
    // too low.
    QObject::connect(&_server, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = _server.nextPendingConnection()) {
        // The accepted socket stays open as a child of the server. The client therefore sees a
        // handshake that gets no answer and has to run into its own time limit, where a closed
        // socket would fail at once.
        socket->setParent(&_server);
        ++connections;
      }
    });
  }
  // By the primary's name (localhost) or by an address-embedding mirror name.
  [[nodiscard]] QString base() const {
    return QStringLiteral("https://localhost:%1/app/").arg(_server.serverPort());
  }
  [[nodiscard]] QString mirrorBase() const {
    return QStringLiteral("https://127-0-0-1.mirror.karvo.test:%1/app/").arg(_server.serverPort());
  }
  int connections = 0;

 private:
  QTcpServer _server;
};

// The task is taken by rvalue, so a task kept in a variable has to be handed over with std::move,
// as the overlapping imports do.
template <typename T>
T wait(QCoro::Task<T>&& task) {
  return karvo::blockingWait(std::move(task));
}
inline void wait(QCoro::Task<>&& task) { karvo::blockingWait(std::move(task)); }

QCoro::Task<std::optional<ManifestOk>> okOf(std::shared_ptr<ManifestClient> client, QUrl url);

class ProviderTest : public ::testing::Test {
 protected:
  // The server process is shared by the whole suite and its ports are read through this pointer,
  // so primaryBase() and mirrorBase() may be called only between suite setup and teardown.
  static void SetUpTestSuite() {
    testing::ensureEventLoop();
    server = new testing::CatalogServerProcess();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  static QString primaryBase() {
    return QStringLiteral("https://localhost:%1/app/").arg(server->primaryPort);
  }
  static QString mirrorBase() {
    return QStringLiteral("https://127-0-0-1.mirror.karvo.test:%1/app/").arg(server->mirrorPort);
  }

  // A provider with the given bases (default: the test server's) and a client whose own time
  // limit per request is `timeout`.
  std::unique_ptr<SubscriptionProvider> makeProvider(QStringList bases = {},
                                                     std::chrono::milliseconds timeout = 10s,
                                                     bool plain = false) {
    // The order matters: the first base plays the primary and the second the mirror. An empty list
    // selects the pair of the running test server.
    if (bases.isEmpty()) bases = {primaryBase(), mirrorBase()};
    // The fixture's client is replaced on each call. With `plain` its trust store holds no keys,
    // which lets a test see how an unsigned body is judged when no signature is demanded.
    client =
        std::make_shared<ManifestClient>(plain ? CatalogTrustStore({}) : catalogKeys(),
                                         DeviceIdentity{"test-device"}, journal, nullptr, timeout);
    SubscriptionProvider::Options options;
    options.manifestBases = bases;
    options.refreshInterval = 0ms;
    auto provider = std::make_unique<SubscriptionProvider>(store, client, options);
    // Every provider made here appends to the same `published` list, so a test that starts a
    // second provider clears the list first. The lambda captures the fixture; the providers are
    // locals of the test bodies and are gone before the list is.
    QObject::connect(provider.get(), &SubscriptionProvider::snapshotPublished,
                     [this](const SubscriptionSnapshot& s) { published.push_back(s); });
    return provider;
  }

  // The signed body the test server answers for an ordinary key.
  ManifestOk fetchDefault() {
    // A client of its own leaves the fixture's `client` untouched and involves no provider, so
    // nothing is stored or published by this fetch.
    auto direct =
        std::make_shared<ManifestClient>(catalogKeys(), DeviceIdentity{"test-device"}, journal);
    std::optional<ManifestOk> ok = wait(okOf(direct, QUrl(primaryBase() + "default-key")));
    EXPECT_TRUE(ok);
    // EXPECT_TRUE does not stop the helper. After a failed fetch value() throws, which ends the
    // calling test instead of letting it go on with an empty manifest.
    return std::move(ok).value();
  }

  // Returns a copy of the raw text, or nullopt when there is no item. Tests keep the copy and
  // compare it later, which shows an unwanted rewrite even if the new record would mean the same.
  std::optional<std::string> storedText() const {
    const auto* item = store->items().item(kSubscriptionItem);
    return item ? std::optional(item->value) : std::nullopt;
  }
  std::optional<SubscriptionRecord> storedRecord() const {
    const auto text = storedText();
    return text ? std::optional(SubscriptionRecord::fromJson(*text)) : std::nullopt;
  }

  static testing::CatalogServerProcess* server;
  EventJournal journal;
  // Providers made from the same pointer share what is stored, which is how a test plays a
  // restart. A test that needs an empty store again assigns a new one before it calls
  // makeProvider().
  std::shared_ptr<InMemorySubscriptionStore> store = std::make_shared<InMemorySubscriptionStore>();
  std::shared_ptr<ManifestClient> client;
  std::vector<SubscriptionSnapshot> published;
};

testing::CatalogServerProcess* ProviderTest::server = nullptr;

// waitFor needs a default-constructible result.
QCoro::Task<std::optional<ManifestOk>> okOf(std::shared_ptr<ManifestClient> client, QUrl url) {
  // Both parameters are taken by value and so live in the coroutine frame, which keeps the client
  // alive while the fetch is suspended. Any result other than ManifestOk becomes nullopt and its
  // details are dropped.
  ManifestResult result = co_await client->fetch(url);
  if (auto* ok = std::get_if<ManifestOk>(&result)) co_return std::move(*ok);
  co_return std::nullopt;
}

ImportOutcome importUrl(SubscriptionProvider& provider, const QString& url) {
  return wait(provider.importManifestUrl(url));
}

// The reference points into `outcome`, or to the static placeholder if the import was not refused.
// When the outcome is a temporary, the caller must copy the snapshot within the same statement, as
// the tests below do; a kept reference would dangle.
const SubscriptionSnapshot& refusalOf(const ImportOutcome& outcome) {
  // The placeholder has phase `empty` and a telling message, so a comparison against an expected
  // refusal fails readably when the import was in fact committed or superseded.
  static const SubscriptionSnapshot none{SubscriptionPhase::empty, std::nullopt, "(not refused)",
                                         false};
  const auto* refused = std::get_if<ImportRefused>(&outcome);
  return refused ? refused->snapshot : none;
}

TEST_F(ProviderTest, ImportCommitsAndPublishesTheFetchedManifest) {
  auto provider = makeProvider();
  // The key is padded with blanks on purpose, and the result must still be one usable URL per
  // base, with the primary's first.
  const QStringList urls =
      deep_link::manifestUrlsForKey(" default-key ", provider->manifestBases());
  ASSERT_EQ(urls.size(), 2);
  const ImportOutcome outcome = wait(provider->importManifestUrls(urls));
  ASSERT_TRUE(std::holds_alternative<ImportCommitted>(outcome))
      << refusalOf(outcome).message.value_or("");

  const SubscriptionSnapshot& now = provider->currentSnapshot();
  EXPECT_EQ(now.phase, SubscriptionPhase::ready);
  ASSERT_TRUE(now.manifest);
  EXPECT_EQ(now.manifest->locations().size(), 8u);
  EXPECT_FALSE(now.fromCache);
  // loading (nothing stored before), then ready.
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0].phase, SubscriptionPhase::loading);

  const auto record = storedRecord();
  ASSERT_TRUE(record && record->as<ActiveSubscription>());
  EXPECT_EQ(record->url(), urls[0].toStdString());
  ASSERT_TRUE(provider->acceptedVersion());
  // The accepted version is stored as the record's floor along with the manifest. A later start
  // can then refuse an older catalog without having fetched anything itself.
  EXPECT_EQ(record->as<ActiveSubscription>()->floor, provider->acceptedVersion());
  EXPECT_EQ(provider->acceptedVersion()->catalogId, "karvo-dev");
  ASSERT_TRUE(provider->freshness());
  EXPECT_EQ(provider->freshness()->freshness, CatalogFreshness::fresh);

  // The next start shows the stored manifest at once, then confirms it.
  published.clear();
  // The second provider works on the same store and so stands for the next start of the
  // application.
  auto next = makeProvider();
  // restore() publishes the stored manifest and then `loading` with that manifest still attached,
  // so the list stays visible during the fetch. The network's answer is awaited by the refresh()
  // further down.
  wait(next->restore());
  ASSERT_GE(published.size(), 2u);
  EXPECT_EQ(published[0].phase, SubscriptionPhase::ready);
  EXPECT_TRUE(published[0].fromCache);
  EXPECT_EQ(published[1].phase, SubscriptionPhase::loading);
  ASSERT_TRUE(published[1].manifest);
  wait(next->refresh());
  EXPECT_EQ(next->currentSnapshot().phase, SubscriptionPhase::ready);
  EXPECT_FALSE(next->currentSnapshot().fromCache);
}

TEST_F(ProviderTest, PrimaryTimingOutFallsBackToTheMirror) {
  SilentServer silent;
  // The limit of 1 s ends the attempt at the silent primary quickly; the second base is the real
  // mirror, which can answer.
  auto provider = makeProvider({silent.base(), mirrorBase()}, 1s);
  const ImportOutcome outcome = importUrl(*provider, silent.base() + "mirror-key-1");
  ASSERT_TRUE(std::holds_alternative<ImportCommitted>(outcome))
      << refusalOf(outcome).message.value_or("");
  // Exactly one connection means the primary was given up after its timeout and not tried again
  // before or after the mirror.
  EXPECT_EQ(silent.connections, 1);
  EXPECT_EQ(provider->currentSnapshot().phase, SubscriptionPhase::ready);
  // The subscription stays the primary URL; the mirror only answered for it.
  EXPECT_EQ(storedRecord()->url(), (silent.base() + "mirror-key-1").toStdString());
}

TEST_F(ProviderTest, NotFoundOnThePrimaryIsRejectedWithoutAskingTheMirror) {
  SilentServer mirror;
  // The mirror is a silent server so that any contact would show up in its connection count, even
  // one that led to no answer.
  auto provider = makeProvider({primaryBase(), mirror.mirrorBase()}, 1s);
  // A 404 is an answer about the key itself, unlike a timeout, so it settles the import and the
  // mirror is not consulted.
  const ImportOutcome outcome = importUrl(*provider, primaryBase() + "status-404");
  const SubscriptionSnapshot& refusal = refusalOf(outcome);
  EXPECT_EQ(refusal.phase, SubscriptionPhase::rejected);
  EXPECT_EQ(refusal.message, "not found");
  EXPECT_EQ(mirror.connections, 0);
  EXPECT_EQ(provider->currentSnapshot().phase, SubscriptionPhase::rejected);
}

TEST_F(ProviderTest, JudgementsOfServerAnswers) {
  struct Case {
    const char* key;
    SubscriptionPhase phase;
    const char* messagePart;  // empty: no message
    bool plain = false;       // a client without pinned keys
  };
  // The phase separates answers about the subscription (inactive, deviceLimit, rejected) from
  // answers that leave it undecided (unreachable). A body that fails the signature check counts as
  // undecided, while a client without keys judges a body that is not JSON as rejected.
  const Case cases[] = {
      {"status-403", SubscriptionPhase::inactive, ""},
      {"device-limit", SubscriptionPhase::deviceLimit, ""},
      {"status-500", SubscriptionPhase::unreachable, "500"},
      {"unsigned", SubscriptionPhase::unreachable, "ManifestFormatException"},
      {"plain-not-json", SubscriptionPhase::rejected,
       "ManifestFormatException: manifest body is not JSON", true},
      {"plain-json", SubscriptionPhase::unreachable,
       "ManifestFormatException: signed manifest refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Each case starts from an empty store; otherwise the pending link left by the case before
    // would be part of the next one's starting state.
    store = std::make_shared<InMemorySubscriptionStore>();
    auto provider = makeProvider({}, 10s, c.plain);
    const SubscriptionSnapshot refusal = refusalOf(importUrl(*provider, primaryBase() + c.key));
    EXPECT_EQ(refusal.phase, c.phase) << refusal.message.value_or("");
    // The table uses an empty string for "no message at all", which is stricter than an empty
    // message: the optional itself must be unset.
    if (*c.messagePart) {
      EXPECT_THAT(refusal.message.value_or(""), HasSubstr(c.messagePart));
    } else {
      EXPECT_FALSE(refusal.message);
    }
  }
}

TEST_F(ProviderTest, SharedBudgetEndsTheMirrorAttemptAndJudgesThePrimary) {
  SilentServer primary;
  SilentServer mirror;
  // The client's own limit per request (3 s) stands in for the production 10 s, the budget (4 s)
  // for 15 s: the mirror gets what is left of the budget, not a full request limit.
  auto provider = makeProvider({primary.base(), mirror.mirrorBase()}, 3s);
  // The link is planted as a pending record before the provider exists, so refresh() has something
  // to fetch without an import, whose time budget this test could not set.
  store->items().setItem(
      kSubscriptionItem,
      SubscriptionRecord(PendingSubscriptionLink{1, (primary.base() + "budget-key").toStdString()})
          .toJson());
  QElapsedTimer elapsed;
  elapsed.start();
  wait(provider->refresh(4s));
  // The primary uses up its 3 s and the mirror gets the remaining 4 - 3 = 1 s, about 4 s in all.
  // With a full limit for the mirror it would be 3 + 3 = 6 s, so the bound of 5.5 s tells the two
  // apart and leaves room for a slow machine.
  EXPECT_LT(elapsed.elapsed(), 5'500) << "the mirror got a full request limit";
  EXPECT_EQ(primary.connections, 1);
  EXPECT_EQ(mirror.connections, 1);
  const SubscriptionSnapshot& now = provider->currentSnapshot();
  EXPECT_EQ(now.phase, SubscriptionPhase::unreachable);
  // The mirror was cut off by the budget, which says nothing about the subscription. The message
  // must therefore be the primary's own timeout.
  EXPECT_THAT(now.message.value_or(""), Not(HasSubstr(kBudgetExpiredMessage)));
  EXPECT_THAT(now.message.value_or(""), HasSubstr("Timeout"));
}

TEST_F(ProviderTest, OlderCatalogOnPrimaryAndMirrorIsARollback) {
  // The genuine current body and its version are planted as the accepted state, under a URL whose
  // key makes the server answer with an older catalog. That way the rollback check meets correctly
  // signed data on both sides.
  const ManifestOk current = fetchDefault();
  ASSERT_TRUE(current.version);
  const std::string url = (primaryBase() + "older-version").toStdString();
  store->items().setItem(
      kSubscriptionItem,
      SubscriptionRecord(ActiveSubscription{4, url, current.body, current.version}).toJson());
  const auto before = storedText();
  auto provider = makeProvider();
  wait(provider->restore());
  wait(provider->refresh());
  const SubscriptionSnapshot& now = provider->currentSnapshot();
  EXPECT_EQ(now.phase, SubscriptionPhase::unreachable);
  EXPECT_EQ(now.message, "the server list is older than one already accepted");
  ASSERT_TRUE(now.manifest);
  EXPECT_TRUE(now.fromCache);
  // The comparison covers the whole text including the revision, so a refused catalog must not
  // cause any rewrite of the record.
  EXPECT_EQ(storedText(), before);
  EXPECT_EQ(provider->acceptedVersion(), current.version);
}

TEST_F(ProviderTest, BadKeyLeavesAWorkingSubscriptionAlone) {
  auto provider = makeProvider();
  ASSERT_TRUE(
      std::holds_alternative<ImportCommitted>(importUrl(*provider, primaryBase() + "working-key")));
  const auto before = storedText();
  // The count is taken after the successful import, so it already includes that import's own
  // snapshots.
  const size_t publishedBefore = published.size();

  for (const char* key : {"status-404", "status-500"}) {
    SCOPED_TRACE(key);
    const SubscriptionSnapshot refusal = refusalOf(importUrl(*provider, primaryBase() + key));
    // `empty` is the phase of refusalOf()'s placeholder, so this line proves that the import was
    // really refused.
    EXPECT_NE(refusal.phase, SubscriptionPhase::empty);
    EXPECT_EQ(provider->currentSnapshot().phase, SubscriptionPhase::ready);
    ASSERT_TRUE(provider->currentSnapshot().manifest);
    // With a working subscription in place, a failed link must not be stored as pending, because
    // that would overwrite the record that works.
    EXPECT_EQ(storedText(), before);
  }
  EXPECT_EQ(published.size(), publishedBefore) << "a failed import only reports";

  // An http link is refused before anything is sent or published.
  const SubscriptionSnapshot insecure =
      refusalOf(importUrl(*provider, "http://localhost:1/app/plain-key-1"));
  EXPECT_EQ(insecure.message, "The subscription link is not https and was not sent.");
  EXPECT_EQ(published.size(), publishedBefore);

  // So is a link with credentials: it is neither fetched nor stored as a pending link.
  for (const QString& link : {QStringLiteral("https://user@localhost:1/app/plain-key-1"),
                              QStringLiteral("https://:secret@localhost:1/app/plain-key-1")}) {
    SCOPED_TRACE(link.toStdString());
    const SubscriptionSnapshot withCredentials = refusalOf(importUrl(*provider, link));
    EXPECT_EQ(withCredentials.message,
              "The subscription link carries a user name or password and was not sent.");
    EXPECT_EQ(storedText(), before);
    EXPECT_EQ(published.size(), publishedBefore);
  }
}

TEST_F(ProviderTest, FailedFirstImportStoresAPendingLinkThatTheNextStartRetries) {
  SilentServer silent;
  // The link is on neither base, so it has no mirror.
  const QString link = QStringLiteral("https://127.0.0.1:%1/app/pending-key")
                           .arg(silent.base().section(':', 2).section('/', 0, 0));
  {
    // The inner scope destroys this provider before the next one is made, so the store is all that
    // passes from one start to the next.
    auto provider = makeProvider({}, 1s);
    const SubscriptionSnapshot refusal = refusalOf(importUrl(*provider, link));
    EXPECT_EQ(refusal.phase, SubscriptionPhase::unreachable);
    // With nothing stored before, the failure becomes the provider's current state as well, unlike
    // a failed import over a working subscription.
    EXPECT_EQ(provider->currentSnapshot().phase, SubscriptionPhase::unreachable);
  }
  const auto record = storedRecord();
  ASSERT_TRUE(record && record->as<PendingSubscriptionLink>());
  EXPECT_EQ(record->url(), link.toStdString());
  EXPECT_EQ(silent.connections, 1);

  auto next = makeProvider({}, 1s);
  wait(next->restore());
  EXPECT_EQ(next->currentSnapshot().phase, SubscriptionPhase::loading);
  wait(next->refresh());
  // One connection came from the import and one from the new start. restore() had already left the
  // provider in `loading`, so this refresh() must not add a fetch of its own; otherwise the count
  // would be 3.
  EXPECT_EQ(silent.connections, 2);
  EXPECT_EQ(next->currentSnapshot().phase, SubscriptionPhase::unreachable);
}

TEST_F(ProviderTest, OfTwoOverlappingImportsOnlyTheLaterCommits) {
  auto provider = makeProvider();
  // QCoro tasks start running when they are called, so both imports are under way before the first
  // wait. Waiting for each call in turn would leave no overlap to test.
  auto first = provider->importManifestUrl(primaryBase() + "first-key-1");
  auto second = provider->importManifestUrl(primaryBase() + "second-key-2");
  const ImportOutcome firstOutcome = wait(std::move(first));
  const ImportOutcome secondOutcome = wait(std::move(second));
  // The first import reports that it was superseded even though it is waited for first: the order
  // of the calls decides, not the order of waiting.
  EXPECT_TRUE(std::holds_alternative<ImportSuperseded>(firstOutcome))
      << importOutcomeName(firstOutcome);
  EXPECT_TRUE(std::holds_alternative<ImportCommitted>(secondOutcome))
      << importOutcomeName(secondOutcome);
  EXPECT_EQ(storedRecord()->url(), (primaryBase() + "second-key-2").toStdString());
}

TEST_F(ProviderTest, StoreThatCannotBeReadGivesStorageFailure) {
  // The failure stays in force until clearFailures(), so it also covers the refresh and the import
  // below.
  store->items().failOperation("read", "-25308");
  auto provider = makeProvider();
  wait(provider->restore());
  EXPECT_EQ(provider->currentSnapshot().phase, SubscriptionPhase::storageFailure);
  EXPECT_EQ(provider->currentSnapshot().message,
            "SubscriptionStoreException: subscription store: read refused (-25308)");
  wait(provider->refresh());
  EXPECT_EQ(provider->currentSnapshot().phase, SubscriptionPhase::storageFailure);

  // Without knowing what is stored, a failing import writes nothing.
  const SubscriptionSnapshot refusal =
      refusalOf(importUrl(*provider, primaryBase() + "status-404"));
  EXPECT_EQ(refusal.message, "not found");
  EXPECT_FALSE(storedText());
}

TEST_F(ProviderTest, WriteFailuresReachTheCallerAndKeepTheStoredSubscription) {
  auto provider = makeProvider();
  ASSERT_TRUE(
      std::holds_alternative<ImportCommitted>(importUrl(*provider, primaryBase() + "working-key")));
  const auto before = storedText();
  store->items().failOperation("write", "-61");

  // A failed write arrives as an exception and not as an ImportOutcome, so callers have to handle
  // both ways.
  EXPECT_THROW(importUrl(*provider, primaryBase() + "another-key"), SubscriptionStoreException);
  EXPECT_EQ(storedText(), before);

  EXPECT_THROW(wait(provider->forget()), SubscriptionStoreException);
  // forget() works by writing a new record, so the same write failure hits it. The phase stays
  // `deleting` with the reason in the message, because the subscription is still stored and
  // `empty` would be untrue.
  EXPECT_EQ(provider->currentSnapshot().phase, SubscriptionPhase::deleting);
  EXPECT_THAT(provider->currentSnapshot().message.value_or(""), HasSubstr("write refused (-61)"));
  EXPECT_EQ(storedText(), before);

  // A refresh whose write fails keeps showing the stored manifest.
  store->items().clearFailures();
  auto next = makeProvider();
  wait(next->restore());
  wait(next->refresh());
  EXPECT_EQ(next->currentSnapshot().phase, SubscriptionPhase::ready);
}

TEST_F(ProviderTest, FailingFirstImportWriteIsAStorageFailure) {
  store->items().failOperation("write", "-34");
  auto provider = makeProvider();
  // The fetch succeeds here and only the commit fails; a manifest that could not be stored must
  // not be reported as committed.
  EXPECT_THROW(importUrl(*provider, primaryBase() + "first-key-3"), SubscriptionStoreException);
  // A link that fails cannot store its pending record: the caller hears about it.
  EXPECT_THROW(importUrl(*provider, primaryBase() + "status-404"), SubscriptionStoreException);
  EXPECT_FALSE(storedText());
}

TEST_F(ProviderTest, ForgetEmptiesTheSubscription) {
  auto provider = makeProvider();
  ASSERT_TRUE(
      std::holds_alternative<ImportCommitted>(importUrl(*provider, primaryBase() + "working-key")));
  // The snapshots of the import are dropped so that the two entries checked below come from
  // forget() alone.
  published.clear();
  wait(provider->forget());
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0].phase, SubscriptionPhase::deleting);
  EXPECT_EQ(published[1].phase, SubscriptionPhase::empty);
  EXPECT_FALSE(published[1].manifest);
  ASSERT_TRUE(storedRecord());
  // Forgetting leaves a NoSubscription record behind and does not remove the item, so the store
  // still tells "forgotten" from "nothing was ever stored".
  EXPECT_TRUE(storedRecord()->as<NoSubscription>());
  EXPECT_FALSE(provider->freshness());

  auto next = makeProvider();
  wait(next->restore());
  EXPECT_EQ(next->currentSnapshot().phase, SubscriptionPhase::empty);
}

TEST_F(ProviderTest, StoredHttpLinkIsNotFetched) {
  store->items().setItem(
      kSubscriptionItem,
      SubscriptionRecord(PendingSubscriptionLink{2, "http://localhost:1/app/k"}).toJson());
  auto provider = makeProvider();
  // restore() alone reaches this verdict; no refresh is needed, and the user is told to import the
  // link again.
  wait(provider->restore());
  EXPECT_EQ(provider->currentSnapshot().phase, SubscriptionPhase::unreachable);
  EXPECT_EQ(provider->currentSnapshot().message,
            "The stored subscription link is not https. Import it again over https.");
}

TEST_F(ProviderTest, LegacyRecordThatCannotBeConfirmedIsLegacyPending) {
  SilentServer silent;
  store->items().setItem(
      kSubscriptionItem,
      SubscriptionRecord(
          LegacySubscription{3, (silent.base() + "legacy-key").toStdString(), std::nullopt})
          .toJson());
  auto provider = makeProvider({silent.base(), mirrorBase()}, 1s);
  // The mirror answers for the same key, so the migrated subscription is confirmed.
  wait(provider->restore());
  wait(provider->refresh());
  EXPECT_EQ(provider->currentSnapshot().phase, SubscriptionPhase::ready);
  EXPECT_TRUE(storedRecord()->as<ActiveSubscription>());

  // The second half needs the legacy record once more, since the first half has turned it into an
  // active one. Its mirror is silent too, so nobody confirms the link.
  store = std::make_shared<InMemorySubscriptionStore>();
  SilentServer mirror;
  store->items().setItem(
      kSubscriptionItem,
      SubscriptionRecord(
          LegacySubscription{3, (silent.base() + "legacy-key").toStdString(), std::nullopt})
          .toJson());
  auto unconfirmed = makeProvider({silent.base(), mirror.mirrorBase()}, 1s);
  wait(unconfirmed->restore());
  wait(unconfirmed->refresh());
  EXPECT_EQ(unconfirmed->currentSnapshot().phase, SubscriptionPhase::legacyPending);
  EXPECT_TRUE(unconfirmed->currentSnapshot().message);
}

// Connectivity the test switches by hand.
class HandMonitor final : public NetworkMonitor {
 public:
  QCoro::Task<bool> check() override { co_return onlineNow(); }
  // An empty set of connection kinds is what counts as offline; the base class turns the change
  // into its notifications.
  void setOnline(bool online) {
    _setFrom(online ? ConnectionKinds{ConnectionKind::wifi} : ConnectionKinds{});
  }
};

TEST_F(ProviderTest, LegacyRecheckRefreshesWhileOnlineAndWhenTheNetworkReturns) {
  SilentServer primary;
  SilentServer mirror;
  store->items().setItem(
      kSubscriptionItem,
      SubscriptionRecord(
          LegacySubscription{3, (primary.base() + "legacy-key").toStdString(), std::nullopt})
          .toJson());
  // With 300 ms per request, a refresh that times out on both silent servers takes about 0.6 s,
  // which keeps the repeated re-checks short.
  auto provider = makeProvider({primary.base(), mirror.mirrorBase()}, 300ms);
  // Every refresh that fetches publishes `loading` first.
  const auto loadingCount = [this] {
    return static_cast<size_t>(std::count_if(published.begin(), published.end(), [](const auto& s) {
      return s.phase == SubscriptionPhase::loading;
    }));
  };
  HandMonitor monitor;
  monitor.setOnline(true);
  {
    // The re-check is created before restore() so that it sees the phase change into
    // `legacyPending`. Its timer must still be off here, because no legacy record has been loaded
    // yet.
    LegacyRecheck recheck(*provider, monitor, 200ms);
    EXPECT_FALSE(recheck.timerActive());
    wait(provider->restore());
    wait(provider->refresh());
    ASSERT_EQ(provider->currentSnapshot().phase, SubscriptionPhase::legacyPending);
    EXPECT_TRUE(recheck.timerActive());
    const size_t fetches = loadingCount();
    // Nothing in the test asks for a refresh at this point, so a further `loading` can come only
    // from the re-check's 200 ms timer.
    EXPECT_TRUE(QTest::qWaitFor([&] { return loadingCount() > fetches; }, 10'000));
  }
  // Wait for the re-check's refresh to end before the next part.
  wait(provider->refresh());
  ASSERT_EQ(provider->currentSnapshot().phase, SubscriptionPhase::legacyPending);

  // An interval of one hour cannot run out within the 10 s wait, so the refresh expected below
  // must be caused by the network's return.
  LegacyRecheck hourly(*provider, monitor, std::chrono::hours(1));
  const size_t before = loadingCount();
  monitor.setOnline(false);
  // Going offline must not start a fetch; the count is compared before the monitor is switched
  // back on.
  EXPECT_EQ(loadingCount(), before);
  monitor.setOnline(true);
  EXPECT_TRUE(QTest::qWaitFor([&] { return loadingCount() > before; }, 10'000))
      << "no refresh when the network came back";
  wait(provider->refresh());

  // Any other phase stops the timer.
  wait(provider->forget());
  EXPECT_FALSE(hourly.timerActive());
}

}  // namespace
}  // namespace karvo
