// The key screen over the real subscription provider and the catalog test server: the local
// errors that send nothing, each refusal's text, a valid key through "checking" into the entry
// animation with one import, a check overtaken by an edit, and the replacing link with "Keep
// current key".
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QTcpServer>
#include <memory>

#include "../support/wake_all.h"
#include "config/catalog_keys.h"
#include "features/key/key_screen_state.h"
#include "features/shell/shell_state.h"
#include "fetch/catalog_server_process.h"
#include "prefs/user_prefs_notifier.h"
#include "state/entry_state.h"
#include "state/startup_state.h"
#include "state/subscription_state.h"
#include "subscription/deep_link.h"

// Drives a KeyScreenState through edits and submits over a real SubscriptionProvider that fetches
// from a local server process. A submitted key reaches the fixture's import part, which counts the
// call, may hold it at a gate and then runs the provider's import. The provider's snapshots feed
// the fetch counter and the subscription state, whose phase the screen reads. Outcomes arrive as
// coroutines resume, so a test has to run the event loop with runUntil before it looks at one. The
// fixture makes no screen by itself: each test calls build first.
inline void PrintTo(const QString& s, std::ostream* os) {
  *os << s.toStdString();
}

namespace karvo {
namespace {

using namespace std::chrono_literals;

// Handles events until done() holds or ms have passed. A condition that never holds turns it into
// a plain wait of ms, which the tests use to show that nothing further happens.
template <typename Done>
bool runUntil(Done done, int ms = 15000) {
  const QDeadlineTimer deadline(ms);
  while (!done() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  }
  // Asked once more after the loop, so a condition that came true in the last round of events
  // still counts.
  return done();
}

// Reads as empty and drops what is written, so no test inherits preferences from another.
class MemoryPrefs final : public PrefsStore {
 public:
  std::optional<std::string> read() override { return std::nullopt; }
  void write(const std::string&) override {}
};

// A gate a test opens to let a held import go on.
struct Gate : testing::WakeAll {
  // The held import reads this again after each wake, so it must be set before wakeAll; woken
  // while it is still false, the import goes back to waiting.
  bool open = false;
};

class KeyScreenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::ensureEventLoop();
    server = new testing::CatalogServerProcess();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  // The screen over a provider whose bases are the test server's, or `bases` when given.
  void build(QStringList bases = {}) {
    if (bases.isEmpty()) {
      bases = {
          QStringLiteral("https://localhost:%1/app/").arg(server->primaryPort),
          QStringLiteral("https://127-0-0-1.mirror.karvo.test:%1/app/").arg(server->mirrorPort)};
    }
    client = std::make_shared<ManifestClient>(catalogKeys(), DeviceIdentity{"key-screen-test"},
                                              journal, nullptr, 3s);
    SubscriptionProvider::Options options;
    options.manifestBases = bases;
    options.refreshInterval = 0ms;
    provider = std::make_unique<SubscriptionProvider>(store, client, options);
    QObject::connect(provider.get(), &SubscriptionProvider::snapshotPublished,
                     [this](const SubscriptionSnapshot& s) {
                       // Counts published loading snapshots, so it rises when the provider begins
                       // a load, whatever the load's result.
                       if (s.phase == SubscriptionPhase::loading) ++fetches;
                     });
    subscription.supplyServiceProvider(*provider);
    KeyParts parts;
    parts.language = &language;
    parts.subscriptionPhase = subscription.bindablePhase();
    // bases is copied because the function is kept by the screen and called after build has
    // returned.
    parts.urlsForKey = [bases](const QString& text) {
      return deep_link::manifestUrlsForKey(text, bases);
    };
    // The count goes up before any waiting, so a held import is already counted. urls is taken by
    // value, which keeps the list in the coroutine's own frame while it waits at the gate.
    parts.import = [this](QStringList urls) -> QCoro::Task<ImportOutcome> {
      ++imports;
      while (hold && !gate.open) {
        co_await gate.wait();
      }
      auto task = provider->importManifestUrls(std::move(urls));
      co_return co_await task;
    };
    parts.shell = &shell;
    parts.entry = &entry;
    parts.go = [this](const QString& path) { went << path; };
    parts.supportHandle = QStringLiteral("@support");
    screen = std::make_unique<KeyScreenState>(std::move(parts));
    // The screen is shown once here; a test that needs it to pick up something new on showing
    // calls shown again.
    screen->shown();
  }

  void submit(const QString& text) {
    screen->edit(text);
    screen->submit();
  }
  // True for Idle as well as Accepted, and also before anything was submitted. Waiting on it works
  // because submit enters Checking before it returns.
  bool settled() { return screen->phase() != KeyScreenState::Checking; }

  static testing::CatalogServerProcess* server;
  EventJournal journal;
  std::shared_ptr<InMemorySubscriptionStore> store = std::make_shared<InMemorySubscriptionStore>();
  std::shared_ptr<ManifestClient> client;
  std::unique_ptr<SubscriptionProvider> provider;
  SubscriptionState subscription;
  QProperty<QString> language{QStringLiteral("en")};
  UserPrefsNotifier prefs{UserPrefs(), std::make_shared<MemoryPrefs>()};
  StartupNotifier startup;
  EntryNotifier entry;
  // Built from prefs, startup and entry, so it has to stay declared after them: members are
  // constructed in declaration order.
  ShellState shell{prefs, startup, entry};
  Gate gate;
  bool hold = false;
  int imports = 0;
  int fetches = 0;
  QStringList went;
  // Declared last and so destroyed first, while the language, shell and entry it was given
  // pointers to still exist.
  std::unique_ptr<KeyScreenState> screen;
};

testing::CatalogServerProcess* KeyScreenTest::server = nullptr;

TEST_F(KeyScreenTest, LocalErrorsSendNothingAndAValidKeyIsCheckedOnceAndHandedOver) {
  build();
  submit(QStringLiteral("   "));
  EXPECT_EQ(screen->error(), KeyScreenState::Empty);
  EXPECT_EQ(screen->errorText(), QStringLiteral("Enter your access key"));
  // Refused on the spot: the phase is Idle with no event loop run, and both counters are still 0.
  submit(QStringLiteral("abc"));
  EXPECT_EQ(screen->error(), KeyScreenState::Invalid);
  EXPECT_EQ(screen->errorText(), QStringLiteral("Invalid key. Check it and try again"));
  EXPECT_EQ(screen->phase(), KeyScreenState::Idle);
  EXPECT_EQ(imports, 0);
  EXPECT_EQ(fetches, 0);
  // An edit clears the invalid-key error.
  screen->edit(QStringLiteral("abcd"));
  EXPECT_EQ(screen->error(), KeyScreenState::NoError);

  submit(QStringLiteral("valid-key-0001"));
  // Checked before any event is processed, so the disabled button is seen however fast the server
  // answers.
  EXPECT_EQ(screen->phase(), KeyScreenState::Checking);
  EXPECT_EQ(screen->buttonLabel(), QStringLiteral("Checking your key…"));
  EXPECT_FALSE(screen->buttonEnabled());
  ASSERT_TRUE(runUntil([&] { return settled(); }));
  EXPECT_EQ(screen->phase(), KeyScreenState::Accepted);
  EXPECT_EQ(screen->buttonLabel(), QStringLiteral("Key accepted"));
  EXPECT_TRUE(screen->text().isEmpty());
  EXPECT_EQ(imports, 1);
  // One loading snapshot, although build gave the provider two bases to import from.
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(subscription.phase(), QStringLiteral("ready"));
  // Acceptance alone starts the entry animation; the move to the home screen waits for handOver.
  EXPECT_EQ(entry.phase(), EntryNotifier::Growing);
  // An edit after acceptance changes nothing: the field is read-only.
  screen->edit(QStringLiteral("other"));
  EXPECT_TRUE(screen->text().isEmpty());

  screen->handOver(QRectF(10, 20, 100, 100), true);
  EXPECT_EQ(entry.keyBall(), QRectF(10, 20, 100, 100));
  // Comparing the whole list also proves that nothing navigated before handOver.
  EXPECT_EQ(went, QStringList{QStringLiteral("/")});
}

// The cases share one screen, so each submit starts from the error the previous one left and has
// to end with its own.
TEST_F(KeyScreenTest, EachRefusalShowsItsTextAndContactLine) {
  struct Case {
    const char* key;
    KeyScreenState::Error error;
    const char* text;
    const char* contact;
  };
  const Case cases[] = {
      {"device-limit", KeyScreenState::Limit, "Device limit reached", "Contact us"},
      {"status-404", KeyScreenState::Invalid, "Invalid key. Check it and try again", ""},
      {"status-500", KeyScreenState::Service, "Key verification is unavailable.\nTry again later",
       "or contact us"},
  };
  build();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    submit(QString::fromUtf8(c.key));
    ASSERT_TRUE(runUntil([&] { return settled(); }));
    EXPECT_EQ(screen->phase(), KeyScreenState::Idle);
    EXPECT_EQ(screen->error(), c.error);
    EXPECT_EQ(screen->errorText(), QString::fromUtf8(c.text));
    EXPECT_EQ(screen->contact(), QString::fromUtf8(c.contact));
    // Support is offered for the invalid key alone; the other two refusals have a contact line
    // instead, and the invalid key's contact line is empty.
    EXPECT_EQ(screen->showSupport(), c.error == KeyScreenState::Invalid);
  }
  EXPECT_TRUE(went.isEmpty());

  // An inactive subscription with nothing to show leaves for the home screen without an error.
  submit(QStringLiteral("status-403"));
  ASSERT_TRUE(runUntil([&] { return settled(); }));
  EXPECT_EQ(screen->error(), KeyScreenState::NoError);
  EXPECT_EQ(went, QStringList{QStringLiteral("/")});

  // In Russian, the two-line service text.
  language = QStringLiteral("ru");
  // The status-403 key left no error behind, so the service error is raised afresh under the new
  // language.
  submit(QStringLiteral("status-500"));
  ASSERT_TRUE(runUntil([&] { return settled(); }));
  EXPECT_EQ(screen->errorText(), QStringLiteral("Проверка ключа недоступна.\nПопробуй позже"));
  EXPECT_EQ(screen->contact(), QStringLiteral("или свяжитесь с нами"));
}

TEST_F(KeyScreenTest, AStoppedServerGivesTheServiceText) {
  QTcpServer closed;
  // Port 0 lets the system pick a free port, whose number is read before the socket is closed.
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
  const quint16 port = closed.serverPort();
  closed.close();  // nothing listens there any more
  // This single base replaces both default ones, so the running test server cannot answer in its
  // place.
  build({QStringLiteral("https://localhost:%1/app/").arg(port)});
  submit(QStringLiteral("valid-key-0002"));
  ASSERT_TRUE(runUntil([&] { return settled(); }));
  EXPECT_EQ(screen->error(), KeyScreenState::Service);
  EXPECT_EQ(screen->errorText(),
            QStringLiteral("Key verification is unavailable.\nTry again later"));
  EXPECT_FALSE(screen->showSupport());
}

TEST_F(KeyScreenTest, AnEditOrALocalErrorDuringACheckReturnsToIdleAndDropsItsOutcome) {
  build();
  // Holding the import keeps the check running for certain while the edit is made; otherwise a
  // quick answer could come first.
  hold = true;
  submit(QStringLiteral("valid-key-0003"));
  EXPECT_EQ(screen->phase(), KeyScreenState::Checking);
  screen->edit(QStringLiteral("valid-key-00031"));
  EXPECT_EQ(screen->phase(), KeyScreenState::Idle);
  EXPECT_TRUE(screen->buttonEnabled());
  gate.open = true;
  gate.wakeAll();
  // Waits on the subscription, since settled() is already true after the edit and would return
  // before the import finished.
  ASSERT_TRUE(runUntil([&] { return subscription.phase() == QStringLiteral("ready"); }));
  // Gives anything still queued behind the ready snapshot a chance to reach the screen before its
  // phase is checked.
  QCoreApplication::processEvents();
  // The import committed in the provider, but the screen no longer waits for it.
  EXPECT_EQ(screen->phase(), KeyScreenState::Idle);
  EXPECT_EQ(entry.phase(), EntryNotifier::Idle);

  // A blank submit while a check runs: the error shows and the screen takes input again.
  gate.open = false;
  // hold is still set and the gate was shut again, so this second import waits like the first.
  submit(QStringLiteral("valid-key-0004"));
  EXPECT_EQ(screen->phase(), KeyScreenState::Checking);
  screen->edit(QString());
  screen->submit();
  EXPECT_EQ(screen->phase(), KeyScreenState::Idle);
  EXPECT_EQ(screen->error(), KeyScreenState::Empty);
  gate.open = true;
  gate.wakeAll();
  // The subscription is already ready from the first import and cannot signal the end of this one,
  // so the test waits a fixed 300 ms. The result is false by design and ignored.
  runUntil([&] { return false; }, 300);
  EXPECT_EQ(screen->error(), KeyScreenState::Empty);
  EXPECT_EQ(screen->phase(), KeyScreenState::Idle);
}

TEST_F(KeyScreenTest, AReplacingLinkWaitsAndKeepCurrentKeyStaysOfferedAfterARefusal) {
  build();
  submit(QStringLiteral("valid-key-0005"));
  ASSERT_TRUE(runUntil([&] { return settled(); }));
  ASSERT_EQ(subscription.phase(), QStringLiteral("ready"));
  // Clears what the first key left, so the checks below count only what the link causes.
  went.clear();
  imports = 0;

  // The next showing of the screen adopts a waiting link that would replace the subscription.
  const QString link =
      QStringLiteral("karvo://import?manifest=https://localhost:%1/app/device-limit")
          .arg(server->primaryPort);
  shell.openImport(link, nullptr);
  screen->shown();
  EXPECT_TRUE(screen->replacing());
  EXPECT_TRUE(screen->canKeep());
  EXPECT_EQ(screen->text(), link);
  // Time for an import to start by itself; the count staying 0 shows that the link waits for
  // submit.
  runUntil([&] { return false; }, 200);
  EXPECT_EQ(imports, 0);

  // Connect: the replacing import is refused; the current key can still be kept.
  screen->submit();
  // Submitted without an edit, as the link already fills the field. Replacing ends at once, while
  // canKeep outlasts the refusal.
  EXPECT_FALSE(screen->replacing());
  ASSERT_TRUE(runUntil([&] { return settled(); }));
  EXPECT_EQ(screen->error(), KeyScreenState::Limit);
  EXPECT_TRUE(screen->canKeep());
  EXPECT_TRUE(shell.pendingImportLink().isEmpty());
  screen->keepCurrent();
  EXPECT_EQ(went, QStringList{QStringLiteral("/")});
  // The refused import left the subscription from valid-key-0005 in place.
  EXPECT_EQ(subscription.phase(), QStringLiteral("ready"));
}

}  // namespace
}  // namespace karvo
