// The home screen's view state: the one issue it explains and the action in progress, derived
// from the tunnel controller's cells, the subscription, the network monitor, the update record
// and the watchdog; every text the screen shows for them, in the window's language; the ball's
// position; the session time, refreshed while it runs; the country card; the update row; and the
// ball's tap (HomeActions) with its check-network, refresh-then-connect and retry paths. QML only
// binds to it and calls it. The application owns the instance and wires it through HomeParts.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QProperty>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <functional>
#include <optional>

#include "engine/tunnel_engine.h"
#include "state/tunnel_controller.h"
#include "subscription/subscription_provider.h"

class QQmlEngine;
class QJSEngine;

namespace karvo {

class EntryNotifier;
class StartupNotifier;
class ServerList;
class SubscriptionState;
class UpdateFlowNotifier;

// What the home screen stands on. Pointers may be null only where noted; they outlive the state.
struct HomeParts {
  QBindable<QString> language;
  // The tunnel controller's cells and operations.
  QBindable<TunnelStatus> tunnelState;
  QBindable<std::optional<ConnectFailure>> connectFailure;
  QBindable<bool> attemptInFlight;
  std::function<QCoro::Task<>()> connect;
  std::function<QCoro::Task<>()> cancel;
  std::function<QCoro::Task<>()> disconnect;
  // The session clock's running time.
  std::function<std::chrono::milliseconds()> sessionElapsed;
  // The window can be seen (WindowPresence). Unset: always seen, as for a state without a window.
  QBindable<bool> windowShown;
  // The subscription: its snapshots, restore() and refresh().
  SubscriptionState* subscription = nullptr;
  std::function<QCoro::Task<>()> restore;
  std::function<QCoro::Task<>()> refresh;
  // The network monitor: whether it believes the machine is online, and a fresh check.
  QBindable<bool> online;
  std::function<QCoro::Task<bool>()> checkNetwork;
  // The application update record is present and required.
  QBindable<bool> updateRequired;
  // The update flow of the update row and the update button; null in a build without one.
  UpdateFlowNotifier* update = nullptr;
  // The watchdog stopped reconnecting by itself (false until the watchdog is wired).
  QBindable<bool> watchdogGaveUp;
  // The helper daemon blocks every connection outside the tunnel (unset: never).
  QBindable<bool> blocking;
  // The server sheet's rows: the chosen location and the automatic exit location.
  ServerList* servers = nullptr;
  EntryNotifier* entry = nullptr;
  StartupNotifier* startup = nullptr;
  // Opens an address in the system's browser or messenger.
  std::function<void(const QUrl&)> openUrl;
  QString supportHandle;
  QUrl supportChatUrl;
};

class HomeState : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(HomeScreen)
  QML_SINGLETON

 public:
  // The one problem the screen explains, in the order of derivation.
  enum Issue {
    NoIssue,
    UpdateRequired,
    Expired,
    Permission,
    Offline,
    Storage,
    LegacyCheck,
    Servers,
    Reconnecting,
    WatchdogOff,
    Connection
  };
  Q_ENUM(Issue)
  // A home action in progress.
  enum Pending { NoPending, CheckingNetwork, WaitingPermission, Connecting };
  Q_ENUM(Pending)
  // Where the ball stands: in the circle, half out of it, outside it.
  enum Ball { Centre, Halfway, Outside };
  Q_ENUM(Ball)

  // What the issue derivation reads.
  struct Inputs {
    TunnelState tunnel = TunnelState::disconnected;
    bool updateRequired = false;
    SubscriptionPhase phase = SubscriptionPhase::empty;
    bool hasManifest = false;
    bool hasLocations = false;
    std::optional<ConnectFailure> failure;
    bool online = true;
    bool watchdogGaveUp = false;
  };
  [[nodiscard]] static Issue derive(const Inputs& inputs);
  // Hours, minutes and seconds, each at least two digits: "01:02:03", "100:05:07".
  [[nodiscard]] static QString formatSession(std::chrono::milliseconds elapsed);

 private:
  Q_PROPERTY(Issue issue READ issue NOTIFY changed BINDABLE bindableIssue)
  Q_PROPERTY(Pending pending READ pending NOTIFY changed BINDABLE bindablePending)
  Q_PROPERTY(Ball ball READ ball NOTIFY changed BINDABLE bindableBall)
  // Connected with no pending action: the ball breathes (when motion is on and it is seen).
  Q_PROPERTY(bool connected READ connected NOTIFY changed BINDABLE bindableConnected)
  // The window can be seen: what only moves for the eye (the breathing, the session time) runs
  // only then, and the session time is brought up to date the moment it is seen again.
  Q_PROPERTY(bool shown READ shown NOTIFY changed BINDABLE bindableShown)
  // The expired subscription has been shown after the nudge.
  Q_PROPERTY(bool expiredShown READ expiredShown NOTIFY changed BINDABLE bindableExpiredShown)
  // The screen takes input: the entry animation is idle and start-up is ready.
  Q_PROPERTY(bool inputEnabled READ inputEnabled NOTIFY changed BINDABLE bindableInputEnabled)
  Q_PROPERTY(QString label READ label NOTIFY changed BINDABLE bindableLabel)
  Q_PROPERTY(QString detail READ detail NOTIFY changed BINDABLE bindableDetail)
  // The composed status for assistive technology.
  Q_PROPERTY(QString spoken READ spoken NOTIFY changed BINDABLE bindableSpoken)
  Q_PROPERTY(QString ballName READ ballName NOTIFY changed BINDABLE bindableBallName)
  // The help text; empty when the help block is hidden.
  Q_PROPERTY(QString help READ help NOTIFY changed BINDABLE bindableHelp)
  // Said while the daemon's block holds and the tunnel is not up: nothing reaches the internet
  // until the VPN is back. Empty otherwise.
  Q_PROPERTY(QString blockNote READ blockNote NOTIFY changed BINDABLE bindableBlockNote)
  // The contact line under the help ("or contact us" and the handle); empty when none.
  Q_PROPERTY(QString contact READ contact NOTIFY changed BINDABLE bindableContact)
  Q_PROPERTY(
      bool showUpdateButton READ showUpdateButton NOTIFY changed BINDABLE bindableShowUpdateButton)
  Q_PROPERTY(bool showRenew READ showRenew NOTIFY changed BINDABLE bindableShowRenew)
  Q_PROPERTY(bool sessionVisible READ sessionVisible NOTIFY changed BINDABLE bindableSessionVisible)
  Q_PROPERTY(QString sessionLabel READ sessionLabel NOTIFY changed BINDABLE bindableSessionLabel)
  Q_PROPERTY(QString sessionTime READ sessionTime NOTIFY changed BINDABLE bindableSessionTime)
  Q_PROPERTY(QString sessionName READ sessionName NOTIFY changed BINDABLE bindableSessionName)
  Q_PROPERTY(bool cardVisible READ cardVisible NOTIFY changed BINDABLE bindableCardVisible)
  Q_PROPERTY(QString cardTitle READ cardTitle NOTIFY changed BINDABLE bindableCardTitle)
  Q_PROPERTY(QString cardSubtitle READ cardSubtitle NOTIFY changed BINDABLE bindableCardSubtitle)
  // Two letters, "" for the "◎" box, or "none" when no location is shown.
  Q_PROPERTY(QString cardFlag READ cardFlag NOTIFY changed BINDABLE bindableCardFlag)
  Q_PROPERTY(bool cardShowsLocation READ cardShowsLocation NOTIFY changed BINDABLE
                 bindableCardShowsLocation)
  Q_PROPERTY(QString cardName READ cardName NOTIFY changed BINDABLE bindableCardName)
  // The update row and the update button of the update-required help.
  Q_PROPERTY(
      bool updateRowVisible READ updateRowVisible NOTIFY changed BINDABLE bindableUpdateRowVisible)
  Q_PROPERTY(QString updateStatus READ updateStatus NOTIFY changed BINDABLE bindableUpdateStatus)
  Q_PROPERTY(QString updateButton READ updateButton NOTIFY changed BINDABLE bindableUpdateButton)
  Q_PROPERTY(
      bool updateActionable READ updateActionable NOTIFY changed BINDABLE bindableUpdateActionable)
  Q_PROPERTY(bool updateDownloading READ updateDownloading NOTIFY changed BINDABLE
                 bindableUpdateDownloading)
  Q_PROPERTY(
      double updateProgress READ updateProgress NOTIFY changed BINDABLE bindableUpdateProgress)
  Q_PROPERTY(QString updateRowName READ updateRowName NOTIFY changed BINDABLE bindableUpdateRowName)
  Q_PROPERTY(QString supportHandle READ supportHandle CONSTANT)

 public:
  explicit HomeState(HomeParts parts, QObject* parent = nullptr);
  ~HomeState() override;

  // The instance QML gets: the application's (the latest made); null before there is one.
  static HomeState* create(QQmlEngine* qml, QJSEngine* js);

  // A tap on the ball as the screen sees it: with the issue `expired` the first tap asks the
  // screen for the nudge (nudge()), later ones do nothing; otherwise tapBall().
  Q_INVOKABLE void tap();
  // The nudge's jump has ended (at once without motion): the expired subscription is shown.
  Q_INVOKABLE void nudgeFinished();
  // HomeActions.tapBall(); completes when the action it started ends.
  QCoro::Task<> tapBall();
  Q_INVOKABLE void installUpdate();
  // The application came back to the foreground: the update flow may go on installing.
  Q_INVOKABLE void resumed();
  // Opens the support chat (the renew button and the contact line).
  Q_INVOKABLE void openSupport();

  [[nodiscard]] Issue issue() const { return _issue.value(); }
  [[nodiscard]] QBindable<Issue> bindableIssue() { return &_issue; }
  [[nodiscard]] Pending pending() const { return _pending.value(); }
  [[nodiscard]] QBindable<Pending> bindablePending() { return &_pending; }
  [[nodiscard]] Ball ball() const { return _ball.value(); }
  [[nodiscard]] QBindable<Ball> bindableBall() { return &_ball; }
  [[nodiscard]] bool connected() const { return _connected.value(); }
  [[nodiscard]] QBindable<bool> bindableConnected() { return &_connected; }
  [[nodiscard]] bool shown() const { return _shown.value(); }
  [[nodiscard]] QBindable<bool> bindableShown() { return &_shown; }
  [[nodiscard]] bool expiredShown() const { return _expiredShown.value(); }
  [[nodiscard]] QBindable<bool> bindableExpiredShown() { return &_expiredShown; }
  [[nodiscard]] bool inputEnabled() const { return _inputEnabled.value(); }
  [[nodiscard]] QBindable<bool> bindableInputEnabled() { return &_inputEnabled; }
  [[nodiscard]] QString label() const { return _label.value(); }
  [[nodiscard]] QBindable<QString> bindableLabel() { return &_label; }
  [[nodiscard]] QString detail() const { return _detail.value(); }
  [[nodiscard]] QBindable<QString> bindableDetail() { return &_detail; }
  [[nodiscard]] QString spoken() const { return _spoken.value(); }
  [[nodiscard]] QBindable<QString> bindableSpoken() { return &_spoken; }
  [[nodiscard]] QString ballName() const { return _ballName.value(); }
  [[nodiscard]] QBindable<QString> bindableBallName() { return &_ballName; }
  [[nodiscard]] QString help() const { return _help.value(); }
  [[nodiscard]] QBindable<QString> bindableHelp() { return &_help; }
  [[nodiscard]] QString blockNote() const { return _blockNote.value(); }
  [[nodiscard]] QBindable<QString> bindableBlockNote() { return &_blockNote; }
  [[nodiscard]] QString contact() const { return _contact.value(); }
  [[nodiscard]] QBindable<QString> bindableContact() { return &_contact; }
  [[nodiscard]] bool showUpdateButton() const { return _showUpdateButton.value(); }
  [[nodiscard]] QBindable<bool> bindableShowUpdateButton() { return &_showUpdateButton; }
  [[nodiscard]] bool showRenew() const { return _showRenew.value(); }
  [[nodiscard]] QBindable<bool> bindableShowRenew() { return &_showRenew; }
  [[nodiscard]] bool sessionVisible() const { return _sessionVisible.value(); }
  [[nodiscard]] QBindable<bool> bindableSessionVisible() { return &_sessionVisible; }
  [[nodiscard]] QString sessionLabel() const { return _sessionLabel.value(); }
  [[nodiscard]] QBindable<QString> bindableSessionLabel() { return &_sessionLabel; }
  [[nodiscard]] QString sessionTime() const { return _sessionTime.value(); }
  [[nodiscard]] QBindable<QString> bindableSessionTime() { return &_sessionTime; }
  [[nodiscard]] QString sessionName() const { return _sessionName.value(); }
  [[nodiscard]] QBindable<QString> bindableSessionName() { return &_sessionName; }
  [[nodiscard]] bool cardVisible() const { return _cardVisible.value(); }
  [[nodiscard]] QBindable<bool> bindableCardVisible() { return &_cardVisible; }
  [[nodiscard]] QString cardTitle() const { return _cardTitle.value(); }
  [[nodiscard]] QBindable<QString> bindableCardTitle() { return &_cardTitle; }
  [[nodiscard]] QString cardSubtitle() const { return _cardSubtitle.value(); }
  [[nodiscard]] QBindable<QString> bindableCardSubtitle() { return &_cardSubtitle; }
  [[nodiscard]] QString cardFlag() const { return _cardFlag.value(); }
  [[nodiscard]] QBindable<QString> bindableCardFlag() { return &_cardFlag; }
  [[nodiscard]] bool cardShowsLocation() const { return _cardShowsLocation.value(); }
  [[nodiscard]] QBindable<bool> bindableCardShowsLocation() { return &_cardShowsLocation; }
  [[nodiscard]] QString cardName() const { return _cardName.value(); }
  [[nodiscard]] QBindable<QString> bindableCardName() { return &_cardName; }
  [[nodiscard]] bool updateRowVisible() const { return _updateRowVisible.value(); }
  [[nodiscard]] QBindable<bool> bindableUpdateRowVisible() { return &_updateRowVisible; }
  [[nodiscard]] QString updateStatus() const { return _updateStatus.value(); }
  [[nodiscard]] QBindable<QString> bindableUpdateStatus() { return &_updateStatus; }
  [[nodiscard]] QString updateButton() const { return _updateButton.value(); }
  [[nodiscard]] QBindable<QString> bindableUpdateButton() { return &_updateButton; }
  [[nodiscard]] bool updateActionable() const { return _updateActionable.value(); }
  [[nodiscard]] QBindable<bool> bindableUpdateActionable() { return &_updateActionable; }
  [[nodiscard]] bool updateDownloading() const { return _updateDownloading.value(); }
  [[nodiscard]] QBindable<bool> bindableUpdateDownloading() { return &_updateDownloading; }
  [[nodiscard]] double updateProgress() const { return _updateProgress.value(); }
  [[nodiscard]] QBindable<double> bindableUpdateProgress() { return &_updateProgress; }
  [[nodiscard]] QString updateRowName() const { return _updateRowName.value(); }
  [[nodiscard]] QBindable<QString> bindableUpdateRowName() { return &_updateRowName; }
  [[nodiscard]] QString supportHandle() const { return _parts.supportHandle; }

 signals:
  void changed();
  // The screen plays the expired nudge and calls nudgeFinished() when it ends.
  void nudge();

 private:
  QCoro::Task<> _checkThenConnect();
  QCoro::Task<> _refreshThenConnect();
  QCoro::Task<> _retry(Issue issue);
  QCoro::Task<> _run(std::function<QCoro::Task<>()> action);
  void _bindTexts();
  void _tick();

  HomeParts _parts;
  QTimer _ticker;
  QPropertyNotifier _tickingWatch;
  QPropertyNotifier _timeShownWatch;
  QPropertyNotifier _issueWatch;
  bool _nudging = false;
  // The cells HomeActions sets, and the inputs mirrored from signal-only sources.
  QProperty<std::optional<Issue>> _retrying;
  QProperty<Pending> _pendingSet{NoPending};
  QProperty<SubscriptionSnapshot> _snapshot;
  QProperty<int> _updateGeneration{0};
  QProperty<int> _serversGeneration{0};
  QProperty<bool> _expiredFlag{false};
  QProperty<bool> _ticking{false};
  // The session row shows a time: connected, or paused while reconnecting.
  QProperty<bool> _timeShown{false};
  QProperty<Issue> _derived{NoIssue};

  Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(HomeState, Issue, _issue, NoIssue, &HomeState::changed)
  Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(HomeState, Pending, _pending, NoPending, &HomeState::changed)
  Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(HomeState, Ball, _ball, Centre, &HomeState::changed)
  Q_OBJECT_BINDABLE_PROPERTY(HomeState, bool, _connected, &HomeState::changed)
  Q_OBJECT_BINDABLE_PROPERTY(HomeState, bool, _shown, &HomeState::changed)
  Q_OBJECT_BINDABLE_PROPERTY(HomeState, bool, _expiredShown, &HomeState::changed)
  Q_OBJECT_BINDABLE_PROPERTY(HomeState, bool, _inputEnabled, &HomeState::changed)
  Q_OBJECT_BINDABLE_PROPERTY(HomeState, QString, _label, &HomeState::changed)
  Q_OBJECT_BINDABLE_PROPERTY(HomeState, QString, _detail, &HomeState::changed)
  Q_OBJECT_BINDABLE_PROPERTY(HomeState, QString, _spoken, &HomeState::changed)
  Q_OBJECT_BINDABLE_PROPERTY(HomeState, QString, _ballName, &HomeState::changed)
  Q_OBJECT_BINDABLE_PROPERTY(HomeState, QString, _help, &HomeState::changed)
  Q_OBJECT_BINDABLE_PROPERTY(HomeState, QString, _blockNote, &HomeState::changed)
  Q_OBJECT_BINDABLE_PROPERTY(HomeState, QString, _contact, &HomeState::changed)
  Q_OBJECT_BINDABLE_PROPERTY(HomeState, bool, _showUpdateButton, &HomeState::changed)
  Q_OBJECT_BINDABLE_PROPERTY(HomeState, bool, _showRenew, &HomeState::changed)
  Q_OBJECT_BINDABLE_PROPERTY(HomeState, bool, _sessionVisible, &HomeState::changed)
  Q_OBJECT_BINDABLE_PROPERTY(HomeState, QString, _sessionLabel, &HomeState::changed)
  Q_OBJECT_BINDABLE_PROPERTY(HomeState, QString, _sessionTime, &HomeState::changed)
  Q_OBJECT_BINDABLE_PROPERTY(HomeState, QString, _sessionName, &HomeState::changed)
  Q_OBJECT_BINDABLE_PROPERTY(HomeState, bool, _cardVisible, &HomeState::changed)
  Q_OBJECT_BINDABLE_PROPERTY(HomeState, QString, _cardTitle, &HomeState::changed)
  Q_OBJECT_BINDABLE_PROPERTY(HomeState, QString, _cardSubtitle, &HomeState::changed)
  Q_OBJECT_BINDABLE_PROPERTY(HomeState, QString, _cardFlag, &HomeState::changed)
  Q_OBJECT_BINDABLE_PROPERTY(HomeState, bool, _cardShowsLocation, &HomeState::changed)
  Q_OBJECT_BINDABLE_PROPERTY(HomeState, QString, _cardName, &HomeState::changed)
  Q_OBJECT_BINDABLE_PROPERTY(HomeState, bool, _updateRowVisible, &HomeState::changed)
  Q_OBJECT_BINDABLE_PROPERTY(HomeState, QString, _updateStatus, &HomeState::changed)
  Q_OBJECT_BINDABLE_PROPERTY(HomeState, QString, _updateButton, &HomeState::changed)
  Q_OBJECT_BINDABLE_PROPERTY(HomeState, bool, _updateActionable, &HomeState::changed)
  Q_OBJECT_BINDABLE_PROPERTY(HomeState, bool, _updateDownloading, &HomeState::changed)
  Q_OBJECT_BINDABLE_PROPERTY(HomeState, double, _updateProgress, &HomeState::changed)
  Q_OBJECT_BINDABLE_PROPERTY(HomeState, QString, _updateRowName, &HomeState::changed)
};

}  // namespace karvo
