// The application's start-up and the services it keeps for the life of the process. The window
// is given its QML at once (showing the wordmark while the route is empty); the services that
// read the secure storage come up behind it, the stored subscription is restored, and only then
// does routing start. A slow or locked Secret Service therefore never leaves a blank window.
//
// Everything created here lives as long as the window's QML engine, which owns this object. The
// services that need the secure storage (the engine, the tunnel controller, the update flow, the
// provider) exist from servicesReady() on; their accessors give null before.
#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QProperty>
#include <QString>
#include <memory>
#include <string>

#include "diag/diag_client.h"
#include "diag/diag_report_collector.h"
#include "diag/event_journal.h"
#include "engine/tunnel_engine.h"
#include "features/shell/shell_state.h"
#include "language/translations.h"
#include "router/router.h"
#include "state/entry_state.h"
#include "state/startup_state.h"
#include "state/subscription_state.h"
#include "update/update_flow.h"

class QQmlEngine;
class QWindow;

namespace karvo {

namespace toolkit {
class Messenger;
class EventChannel;
}  // namespace toolkit

class PrefsStore;
class UserPrefsNotifier;
class SubscriptionStore;
class ManifestClient;
class SubscriptionProvider;
class ConnectivityNetworkMonitor;
class InMemorySecureItems;
class RemoteControl;
class ForegroundSignal;
class Supervisors;
class DesktopNotifier;
class HomeState;
class WindowPresence;
class KeyScreenState;
class ReportScreenState;
class NetworkMonitor;
class Scheduler;
class TunnelEngine;
class CloseGuard;
namespace tray {
class TrayIcon;
}
class TunnelController;
class UpdateFlowNotifier;
class ReleaseTransport;
class UpdateInstaller;
class HttpsClient;
class JournalFeed;
class ReconnectMarker;
class DiagReportNotifier;

class AppRuntime : public QObject {
  Q_OBJECT
 public:
  // Development builds only: the harness's choices. Release builds always pass the defaults.
  struct Harness {
    QString fixtureFile;        // --fixture: the state below the view, from a JSON file
    QString route;              // --route: the path asked for once routing has started
    bool trace = false;         // a line on standard error per route change
    QString settledScreenshot;  // --settled-screenshot: a PNG of the settled screen, then exit
  };

  AppRuntime(QQmlEngine& engine, toolkit::Messenger& messenger, Harness harness);
  ~AppRuntime() override;

  [[nodiscard]] Router& router() { return *_router; }
  [[nodiscard]] ShellState& shell() { return *_shell; }
  [[nodiscard]] UserPrefsNotifier& prefs() { return *_prefs; }
  [[nodiscard]] StartupNotifier& startup() { return *_startup; }
  [[nodiscard]] SubscriptionState& subscription() { return *_subscription; }
  [[nodiscard]] EventJournal& journal() { return *_journal; }
  // The one clock and timer source of the supervisors and probes (fixed in a fixture).
  [[nodiscard]] Scheduler& scheduler() { return *_scheduler; }

  // From servicesReady() on; null before.
  [[nodiscard]] SubscriptionProvider* provider() const { return _provider.get(); }
  [[nodiscard]] NetworkMonitor* networkMonitor() const;
  [[nodiscard]] TunnelEngine* engine() const { return _tunnelEngine.get(); }
  [[nodiscard]] TunnelController* controller() const { return _controller.get(); }
  [[nodiscard]] UpdateFlowNotifier* updateFlow() const { return _updateFlow.get(); }
  // The core's control-API secret; empty before servicesReady().
  [[nodiscard]] const std::string& clashSecret() const { return _clashSecret; }
  // The watchdog and automatic return; none in fixture runs and until the services are up.
  [[nodiscard]] Supervisors* supervisors() const { return _supervisors.get(); }
  [[nodiscard]] bool servicesAreReady() const { return _controller != nullptr; }

  // A report notifier for one visit of the report screen, owned by `owner`: a result that
  // arrives after the screen (and so the notifier) is gone is dropped. Null before
  // servicesReady().
  [[nodiscard]] DiagReportNotifier* newReportNotifier(QObject* owner);

 signals:
  // The services that needed the secure storage exist and the stored subscription is restored.
  void servicesReady();

 private:
  QCoro::Task<> _start();
  QCoro::Task<> _listenForLinks();
  void _createTunnelServices();
  void _createUpdateFlow();
  void _startJournalFeed();
  [[nodiscard]] StartupServices _startupServices();
  QCoro::Task<> _reconnectAfterUpdate();
  QCoro::Task<std::optional<QString>> _readManifestUrl();
  QCoro::Task<DiagReport> _collectReport(QString comment, QString url);
  QCoro::Task<DiagResult> _sendReport(QString url, std::string body);
  QCoro::Task<std::optional<std::string>> _autoLeaf();
  [[nodiscard]] DiagSources _reportSources();
  [[nodiscard]] uint16_t _clashPort() const;
  void _createScreens();
  void _keepBackgroundServicesAlive();
  void _startTray(QWindow* window);
  void _followTunnelInTray();
  QCoro::Task<> _trayCommand(bool connect);

  QQmlEngine& _engine;
  toolkit::Messenger& _messenger;
  QPointer<QObject> _messengerAlive;
  Harness _harness;
  bool _fixtureMode = false;

  std::shared_ptr<PrefsStore> _prefsStore;
  std::unique_ptr<UserPrefsNotifier> _prefs;
  std::unique_ptr<StartupNotifier> _startup;
  std::unique_ptr<EntryNotifier> _entry;
  std::unique_ptr<SubscriptionState> _subscription;
  std::unique_ptr<Router> _router;
  std::unique_ptr<ShellState> _shell;
  std::unique_ptr<Translations> _translations;
  std::unique_ptr<CloseGuard> _closeGuard;
  // Where the desktop has a tray; made after the window's first frame.
  std::unique_ptr<tray::TrayIcon> _tray;

  std::shared_ptr<InMemorySecureItems> _fixtureItems;
  int _fixtureStoreDelayMs = 0;
  std::optional<SubscriptionSnapshot> _fixtureSnapshot;
  std::shared_ptr<SubscriptionStore> _store;
  std::unique_ptr<EventJournal> _journal;
  std::unique_ptr<ConnectivityNetworkMonitor> _monitor;
  std::shared_ptr<ManifestClient> _client;
  std::unique_ptr<SubscriptionProvider> _provider;
  std::unique_ptr<toolkit::EventChannel> _links;

  std::unique_ptr<Scheduler> _scheduler;
  std::optional<TunnelStatus> _fixtureTunnel;
  std::optional<bool> _fixtureOnline;
  std::optional<UpdateFlow> _fixtureUpdate;
  std::string _clashSecret;
  std::string _deviceId;
  std::unique_ptr<TunnelEngine> _tunnelEngine;
  std::unique_ptr<TunnelController> _controller;
  std::shared_ptr<HttpsClient> _http;
  std::unique_ptr<ReleaseTransport> _releaseTransport;
  std::unique_ptr<UpdateInstaller> _installer;
  std::unique_ptr<UpdateFlowNotifier> _updateFlow;
  std::unique_ptr<ReconnectMarker> _reconnectMarker;
  std::unique_ptr<JournalFeed> _feed;
  std::unique_ptr<DiagClient> _diagClient;
  // Drives the controller: declared after it, so it goes first.
  std::unique_ptr<RemoteControl> _remote;
  // The supervisors drive the controller too; they go before it.
  std::unique_ptr<ForegroundSignal> _foreground;
  std::unique_ptr<Supervisors> _supervisors;
  std::unique_ptr<DesktopNotifier> _desktopNotifier;
  // What the home screen reads from the supervisors and the update record; plain cells, so the
  // screens exist before the supervisors start.
  QProperty<bool> _watchdogGaveUp{false};
  QProperty<bool> _updateRequired{false};
  // The three screens' view state, made before routing starts.
  // Whether the window can be seen; the home screen's eye-only work follows it.
  std::unique_ptr<WindowPresence> _presence;
  std::unique_ptr<HomeState> _home;
  std::unique_ptr<KeyScreenState> _keyScreen;
  std::unique_ptr<ReportScreenState> _reportScreen;
};

}  // namespace karvo
