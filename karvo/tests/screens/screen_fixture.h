// The three screens' view states fed by fakes, over the real QML module in a QQuickView: the
// screenshot gallery and the keyboard test put the screens into any state through it. The
// services under the view states are scripted here (tunnel cells, imports, report answers); the
// shell, router, subscription state, entry animation and update flow are the real ones.
#pragma once

#include <QCoroTask>
#include <QElapsedTimer>
#include <QObject>
#include <QProperty>
#include <QQuickView>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "../support/wake_all.h"
#include "diag/diag_client.h"
#include "features/home/home_state.h"
#include "features/home/window_presence.h"
#include "features/key/key_screen_state.h"
#include "features/report/report_screen_state.h"
#include "features/shell/shell_state.h"
#include "language/translations.h"
#include "prefs/user_prefs_notifier.h"
#include "router/router.h"
#include "state/entry_state.h"
#include "state/startup_state.h"
#include "state/subscription_state.h"
#include "update/update_flow.h"

namespace karvo::screens {

// The test program's application object, made once and kept to the end of the process:
// destroying it among the exit handlers would run Qt Quick's clean-up after its own statics.
void ensureScreenApp();
// Processes events until done() holds or `ms` have passed; done()'s last answer.
bool runUntil(const std::function<bool()>& done, int ms = 5000);

class FixturePrefsStore final : public PrefsStore {
 public:
  std::optional<std::string> read() override { return text; }
  void write(const std::string& next) override { text = next; }
  std::optional<std::string> text;
};

// A subscription snapshot with a manifest of three locations, or none (`withLocations` false
// gives a manifest without any).
[[nodiscard]] SubscriptionSnapshot fixtureSnapshot(const char* phase, bool withLocations = true);

class ScreenFixture : public QObject {
  Q_OBJECT

 public:
  // Makes the states and a 390 × 720 view showing the application's root component.
  ScreenFixture();
  ~ScreenFixture() override;

  // "en" or "ru", applied to the whole window.
  void setLanguage(const QString& code);
  // Shows `path` with the subscription `snapshot` (none: the empty subscription).
  void show(const QString& path);
  // Lets the window settle for `ms` milliseconds of events.
  static void settle(int ms = 250);
  // Lets every held import, connect and report go on, and back to the default answers.
  void releaseHeld();
  // Back to a plain state: disconnected, online, a ready subscription, nothing held.
  void reset();
  // Saves the window as a PNG.
  bool capture(const QString& file);
  // Finds an item of the window by object name (also in the open sheets).
  [[nodiscard]] QObject* find(const QString& name) const;

  // The scripted tunnel: connect goes connecting → connected at once unless `holdConnect`.
  void setTunnel(TunnelState state);
  // The session time the clock reports, running on from now.
  void setSession(std::chrono::milliseconds elapsed);

  std::shared_ptr<FixturePrefsStore> prefsStore = std::make_shared<FixturePrefsStore>();
  std::unique_ptr<UserPrefsNotifier> prefs;
  StartupNotifier startup;
  EntryNotifier entry;
  SubscriptionState subscription;
  std::unique_ptr<Router> router;
  std::unique_ptr<ShellState> shell;
  std::unique_ptr<UpdateFlowNotifier> update;

  QProperty<QString> language{QStringLiteral("en")};
  QProperty<TunnelStatus> tunnel;
  QProperty<std::optional<ConnectFailure>> failure;
  QProperty<bool> inFlight{false};
  QProperty<bool> online{true};
  QProperty<bool> updateRequired{false};
  QProperty<bool> watchdogGaveUp{false};
  QProperty<QString> selectedTag{QStringLiteral("auto")};
  bool holdConnect = false;
  QStringList tunnelCalls;

  // The key check: by default commits and presents a ready subscription; `importAnswer` replaces
  // that; `holdImport` keeps the check running.
  std::optional<ImportOutcome> importAnswer;
  bool holdImport = false;
  int imports = 0;

  // The report: the answer of the endpoint, or a running sending while `holdReport`.
  DiagResult reportAnswer = DiagSent{"4182"};
  bool holdReport = false;
  QStringList reportComments;

  // The home screen reads the presence, which outlives it; the view goes first (destructor).
  std::unique_ptr<QQuickView> view;
  std::unique_ptr<WindowPresence> presence;
  std::unique_ptr<HomeState> home;
  std::unique_ptr<KeyScreenState> key;
  std::unique_ptr<ReportScreenState> report;

 private:
  QCoro::Task<> _connect();
  std::unique_ptr<Translations> _translations;
  std::chrono::milliseconds _sessionBase{0};
  QElapsedTimer _sessionRunning;
  testing::WakeAll _held;  // where the scripted tasks wait while held
};

}  // namespace karvo::screens
