// The application's start-up and the services it keeps for the life of the process. The window
// is given its QML at once (showing the wordmark while the route is empty); the services that
// read the secure storage come up behind it, the stored subscription is restored, and only then
// does routing start. A slow or locked Secret Service therefore never leaves a blank window.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QCoroTask>
#include <memory>

#include "diag/event_journal.h"
#include "features/shell/shell_state.h"
#include "language/translations.h"
#include "router/router.h"
#include "state/entry_state.h"
#include "state/startup_state.h"
#include "state/subscription_state.h"

class QQmlEngine;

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

class AppRuntime : public QObject {
  Q_OBJECT
 public:
  // Development builds only: the harness's choices. Release builds always pass the defaults.
  struct Harness {
    QString fixtureFile;  // --fixture: the state below the view, from a JSON file
    QString route;        // --route: the path asked for once routing has started
    bool trace = false;   // a line on standard error per route change
    QString settledScreenshot;  // --settled-screenshot: a PNG of the settled screen, then exit
  };

  AppRuntime(QQmlEngine& engine, toolkit::Messenger& messenger, Harness harness);
  ~AppRuntime() override;

  [[nodiscard]] Router& router() { return *_router; }
  [[nodiscard]] ShellState& shell() { return *_shell; }

 private:
  QCoro::Task<> _start();
  QCoro::Task<> _listenForLinks();
  void _keepBackgroundServicesAlive();
  void _applyFixture();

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

  std::shared_ptr<InMemorySecureItems> _fixtureItems;
  std::optional<SubscriptionSnapshot> _fixtureSnapshot;
  std::shared_ptr<SubscriptionStore> _store;
  std::unique_ptr<EventJournal> _journal;
  std::unique_ptr<ConnectivityNetworkMonitor> _monitor;
  std::shared_ptr<ManifestClient> _client;
  std::unique_ptr<SubscriptionProvider> _provider;
  std::unique_ptr<toolkit::EventChannel> _links;
};

}  // namespace karvo
