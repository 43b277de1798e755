// The home screen's derivations and its ball actions. Every displayed value is a binding over the
// inputs, so a change in any service shows without a hand-written refresh; only the session time
// is pulled by a timer, because the session clock is not observable. The text changes (and the
// window draws) only when a whole second passes, and the timer stands still while the window
// cannot be seen.
#include "features/home/home_state.h"

#include <QJSEngine>
#include <QVariantMap>
#include <cstdio>
#include <exception>

#include "features/home/screen_text.h"
#include "features/servers/server_list.h"
#include "state/entry_state.h"
#include "state/startup_state.h"
#include "state/subscription_state.h"
#include "update/update_flow.h"

namespace karvo {

namespace {

// Set by the constructor, cleared by the destructor and handed to QML by create(). It does not own
// the object.
HomeState* g_instance = nullptr;

constexpr auto kSecond = std::chrono::milliseconds(1000);
constexpr auto kPastTheSecond = std::chrono::milliseconds(5);
// Must equal the literal in every QT_TRANSLATE_NOOP3 below: lupdate collects the texts under that
// literal, while the lookups pass this constant as their context.
constexpr const char* kContext = "HomeScreen";
using screen::Text;

// Label under the ball, and the spoken status.
const Text kConnected = QT_TRANSLATE_NOOP3("HomeScreen", "Connected", "@info:status");
const Text kConnecting = QT_TRANSLATE_NOOP3("HomeScreen", "Connecting…", "@info:status");
const Text kDisconnected = QT_TRANSLATE_NOOP3("HomeScreen", "Disconnected", "@info:status");
const Text kCheckingNetwork =
    QT_TRANSLATE_NOOP3("HomeScreen", "Checking your network…", "@info:status");
const Text kWaitingPermission =
    QT_TRANSLATE_NOOP3("HomeScreen", "Waiting for permission…", "@info:status");
const Text kUpdateRequired =
    QT_TRANSLATE_NOOP3("HomeScreen", "Update KARVO to continue", "@info:status");
const Text kExpired =
    QT_TRANSLATE_NOOP3("HomeScreen", "Your subscription has ended", "@info:status");
const Text kPermission = QT_TRANSLATE_NOOP3("HomeScreen", "VPN permission needed", "@info:status");
const Text kOffline = QT_TRANSLATE_NOOP3("HomeScreen", "No internet", "@info:status");
const Text kStorage = QT_TRANSLATE_NOOP3("HomeScreen", "Saved key unreadable", "@info:status");
const Text kLegacy = QT_TRANSLATE_NOOP3("HomeScreen", "Couldn’t check the key", "@info:status");
const Text kCouldNotConnect = QT_TRANSLATE_NOOP3("HomeScreen", "Couldn’t connect", "@info:status");
const Text kReconnecting = QT_TRANSLATE_NOOP3("HomeScreen", "Reconnecting…", "@info:status");
const Text kWatchdogOff =
    QT_TRANSLATE_NOOP3("HomeScreen", "VPN temporarily unavailable", "@info:status");
const Text kVpnConnected = QT_TRANSLATE_NOOP3("HomeScreen", "VPN connected", "@info:accessible");
const Text kVpnOff = QT_TRANSLATE_NOOP3("HomeScreen", "VPN is off", "@info:accessible");

// The help block.
const Text kHelpUpdate = QT_TRANSLATE_NOOP3(
    "HomeScreen", "This version can no longer connect. Install the new one — it takes a minute.",
    "@info help");
const Text kHelpConnection =
    QT_TRANSLATE_NOOP3("HomeScreen", "Try again\nor choose another country.", "@info help");
// A start the daemon refused because it could not set up its block of traffic outside the tunnel.
const Text kHelpBlockFailed = QT_TRANSLATE_NOOP3(
    "HomeScreen",
    "Connections outside the VPN could not be blocked.\nTo connect without the block, turn off "
    "“Block internet when the VPN drops” in the menu",
    "@info help");
const Text kHelpWatchdog = QT_TRANSLATE_NOOP3(
    "HomeScreen",
    "The internet works without encryption. We will reconnect automatically as soon as the server "
    "is available.\nTap the circle to connect now",
    "@info help");
const Text kHelpServers =
    QT_TRANSLATE_NOOP3("HomeScreen", "Try again a little later", "@info help");
const Text kHelpStorage =
    QT_TRANSLATE_NOOP3("HomeScreen", "Open the menu and enter your key again", "@info help");
const Text kHelpLegacy = QT_TRANSLATE_NOOP3(
    "HomeScreen", "After the update the key is checked online once. It will be retried by itself",
    "@info help");
const Text kHelpOffline =
    QT_TRANSLATE_NOOP3("HomeScreen", "Check your Wi-Fi or mobile network", "@info help");
const Text kHelpPermission =
    QT_TRANSLATE_NOOP3("HomeScreen", "Tap the circle\nand allow the connection", "@info help");
// While the daemon's block holds with the tunnel down.
const Text kBlocking = QT_TRANSLATE_NOOP3(
    "HomeScreen", "Blocking connections until the VPN is back", "@info:status block");
// Shown as a line of its own by _contact and joined into the middle of the spoken status by
// _spoken, hence the lower-case start.
const Text kContactUs = QT_TRANSLATE_NOOP3("HomeScreen", "or contact us", "@info contact line");

// The ball's accessible name.
const Text kBallDisconnect = QT_TRANSLATE_NOOP3(
    "HomeScreen", "Return to the circle — disconnect VPN", "@action:button ball");
const Text kBallConnect = QT_TRANSLATE_NOOP3("HomeScreen", "Move outside the circle — connect VPN",
                                             "@action:button ball");
const Text kBallRetry =
    QT_TRANSLATE_NOOP3("HomeScreen", "Try connecting again", "@action:button ball");
const Text kBallCancel =
    QT_TRANSLATE_NOOP3("HomeScreen", "Cancel connection", "@action:button ball");

// The detail line and the country card.
const Text kBestServer = QT_TRANSLATE_NOOP3("HomeScreen", "Best server", "@info detail");
// _detail puts the location's title in place of %1, so a translation has to keep the placeholder.
const Text kBestServerIs = QT_TRANSLATE_NOOP3("HomeScreen", "Best server: %1", "@info detail");
const Text kChooseCountry =
    QT_TRANSLATE_NOOP3("HomeScreen", "Choose country", "@action:button card");
const Text kCountry = QT_TRANSLATE_NOOP3("HomeScreen", "Country", "@info card");
const Text kBestAutomatic =
    QT_TRANSLATE_NOOP3("HomeScreen", "Best server · automatic", "@info card");
const Text kAutomatic = QT_TRANSLATE_NOOP3("HomeScreen", "Automatic selection", "@info card");

// The session row.
const Text kSessionTime = QT_TRANSLATE_NOOP3("HomeScreen", "TIME KARVO", "@label session");
const Text kPaused = QT_TRANSLATE_NOOP3("HomeScreen", "Paused", "@label session");
const Text kSessionName = QT_TRANSLATE_NOOP3("HomeScreen", "Connection time", "@info:accessible");

// An attempt can show up in the pending value before the tunnel reports it, or in the tunnel state
// alone; either one counts.
bool connecting(HomeState::Pending pending, TunnelState state) {
  return pending != HomeState::NoPending || state == TunnelState::connecting;
}

// Servers and Connection share one label and differ only in their help text. The switch has no
// default, so a compiler that warns about unhandled enum values points here when an issue is
// added.
Text issueLabel(HomeState::Issue issue) {
  switch (issue) {
    case HomeState::UpdateRequired:
      return kUpdateRequired;
    case HomeState::Expired:
      return kExpired;
    case HomeState::Permission:
      return kPermission;
    case HomeState::Offline:
      return kOffline;
    case HomeState::Storage:
      return kStorage;
    case HomeState::LegacyCheck:
      return kLegacy;
    case HomeState::Servers:
      return kCouldNotConnect;
    case HomeState::Reconnecting:
      return kReconnecting;
    case HomeState::WatchdogOff:
      return kWatchdogOff;
    case HomeState::Connection:
      return kCouldNotConnect;
    case HomeState::NoIssue:
      break;
  }
  return kDisconnected;
}

// Expired, Reconnecting and NoIssue have no help and end in the default. WatchdogOff and
// Connection can get a different answer from helpFor in _bindTexts(), which calls this last.
std::optional<Text> issueHelp(HomeState::Issue issue) {
  switch (issue) {
    case HomeState::UpdateRequired:
      return kHelpUpdate;
    case HomeState::Connection:
      return kHelpConnection;
    case HomeState::WatchdogOff:
      return kHelpWatchdog;
    case HomeState::Servers:
      return kHelpServers;
    case HomeState::Storage:
      return kHelpStorage;
    case HomeState::LegacyCheck:
      return kHelpLegacy;
    case HomeState::Offline:
      return kHelpOffline;
    case HomeState::Permission:
      return kHelpPermission;
    default:
      return std::nullopt;
  }
}

// Compared with the start of the failure message in derive(). A match becomes Servers, and because
// that test comes before the one for a connection failure, it wins over Connection.
const char* kNotSupported = "This subscription's profile is not supported: ";
// How the daemon's refusal of a start whose block could not be set up begins.
const char* kBlockFailure = "block connections outside the tunnel: ";

}  // namespace

// The order of the tests is the priority: the first match is returned and the rest are not looked
// at. A disconnected tunnel with no network and no manifest, for example, gives Offline and not
// Servers, so the user is told about the network first.
HomeState::Issue HomeState::derive(const Inputs& in) {
  const bool idle = in.tunnel == TunnelState::disconnected || in.tunnel == TunnelState::error;
  const auto failed = [&](ConnectFailureKind kind) {
    return in.failure && in.failure->kind == kind;
  };
  // Held back while the tunnel is in any state other than disconnected or error, so a required
  // update does not cover a running connection. Expired, on the next line, has no such condition.
  if (idle && in.updateRequired) return UpdateRequired;
  if (in.phase == SubscriptionPhase::inactive) return Expired;
  if (failed(ConnectFailureKind::permission)) return Permission;
  // The online flag counts only while the tunnel is disconnected. With the tunnel in error and
  // online false, a failure of kind connection passes this test and can still end as Connection.
  if (failed(ConnectFailureKind::offline) ||
      (in.tunnel == TunnelState::disconnected && !in.online)) {
    return Offline;
  }
  // A storage failure matters only without a manifest; if one is present the later tests decide.
  if (in.phase == SubscriptionPhase::storageFailure && !in.hasManifest) return Storage;
  if (in.phase == SubscriptionPhase::legacyPending) return LegacyCheck;
  if (!in.hasManifest || !in.hasLocations ||
      (in.failure && in.failure->message.starts_with(kNotSupported))) {
    return Servers;
  }
  if (in.tunnel == TunnelState::reconnecting) return Reconnecting;
  // Tested before the connection failure, so when the watchdog has given up and a failure is also
  // recorded, the result is WatchdogOff.
  if (idle && in.watchdogGaveUp) return WatchdogOff;
  if (failed(ConnectFailureKind::connection)) return Connection;
  return NoIssue;
}

// Whole seconds, rounded down, with negative times shown as zero. 3,725,900 ms gives 3725 s, which
// becomes 1 hour, 2 minutes and 5 seconds: 01:02:05. Hours are not wrapped at 24, and two digits
// is only the minimum width, so 100 hours gives 100:00:00.
QString HomeState::formatSession(std::chrono::milliseconds elapsed) {
  const long long total = std::max<long long>(0, elapsed.count() / 1000);
  return QStringLiteral("%1:%2:%3")
      .arg(total / 3600, 2, 10, QLatin1Char('0'))
      .arg((total / 60) % 60, 2, 10, QLatin1Char('0'))
      .arg(total % 60, 2, 10, QLatin1Char('0'));
}

HomeState::HomeState(HomeParts parts, QObject* parent) : QObject(parent), _parts(std::move(parts)) {
  g_instance = this;
  if (_parts.subscription) {
    const auto take = [this] {
      try {
        _snapshot = _parts.subscription->subscriptionSnapshotProvider();
      } catch (const UnsuppliedValue&) {
        // No provider yet and nothing presented: the empty subscription.
      }
    };
    take();
    // A published snapshot may differ only in its manifest, which changes none of the state's
    // properties; the supplied provider's first one changes them without being published.
    connect(_parts.subscription, &SubscriptionState::snapshotPublished, this, take);
    connect(_parts.subscription, &SubscriptionState::snapshotChanged, this, take);
  }
  if (_parts.update) {
    // The bindings that call flow() read this counter first, so raising it is what makes them run
    // again when the flow changes.
    connect(_parts.update, &UpdateFlowNotifier::flowChanged, this,
            [this] { _updateGeneration = _updateGeneration.value() + 1; });
  }

  // Every input is gathered before derive() runs, so its early returns do not change what this
  // binding depends on.
  _derived.setBinding([this] {
    Inputs in;
    in.tunnel = _parts.tunnelState.value().state;
    in.updateRequired = _parts.updateRequired.value();
    const SubscriptionSnapshot& s = _snapshot.value();
    in.phase = s.phase;
    in.hasManifest = s.manifest.has_value();
    in.hasLocations = s.manifest && !s.manifest->locations().empty();
    in.failure = _parts.connectFailure.value();
    // Without a supplied online property the network is taken to be up; otherwise a disconnected
    // home screen would show Offline for good.
    in.online = _parts.online.isValid() ? _parts.online.value() : true;
    in.watchdogGaveUp = _parts.watchdogGaveUp.value();
    return derive(in);
  });
  // A derived issue wins; the one held by _retry() fills in only when there is none. If a
  // permission failure is cleared while its retry is still running, the issue therefore stays
  // Permission until the retry ends.
  _issue.setBinding([this] {
    const Issue derived = _derived.value();
    if (derived != NoIssue) return derived;
    return _retrying.value().value_or(NoIssue);
  });
  // A value set by one of the ball's own actions wins. Otherwise an attempt in flight is described
  // by the current issue: Permission gives WaitingPermission, Offline gives CheckingNetwork and
  // the rest Connecting.
  _pending.setBinding([this] {
    if (_pendingSet.value() != NoPending) return _pendingSet.value();
    if (!_parts.attemptInFlight.value()) return NoPending;
    switch (_issue.value()) {
      case Permission:
        return WaitingPermission;
      case Offline:
        return CheckingNetwork;
      default:
        return Connecting;
    }
  });
  // Leaving Expired forgets that the renewal offer was shown, so a later expiry starts again with
  // the plain label and a nudge. The returned notifier is kept in a member because destroying it
  // would end the watch.
  _issueWatch = _issue.addNotifier([this] {
    if (_issue.value() != Expired) _expiredFlag = false;
  });
  _expiredShown.setBinding([this] { return _expiredFlag.value() && _issue.value() == Expired; });
  _connected.setBinding(
      [this] { return _parts.tunnelState.value().state == TunnelState::connected; });
  // A connected tunnel decides first, so the ball stays outside even if some action is still
  // pending.
  _ball.setBinding([this] {
    if (_connected.value()) return Outside;
    return connecting(_pending.value(), _parts.tunnelState.value().state) ? Halfway : Centre;
  });
  _shown.setBinding([this] { return !_parts.windowShown.isValid() || _parts.windowShown.value(); });
  // A missing entry or startup part does not block input; a present one must have reached Idle or
  // Ready.
  _inputEnabled.setBinding([this] {
    const bool entryIdle =
        !_parts.entry || _parts.entry->bindablePhase().value() == EntryNotifier::Idle;
    const bool ready =
        !_parts.startup || _parts.startup->bindablePhase().value() == StartupNotifier::Ready;
    return entryIdle && ready;
  });
  _bindTexts();

  // The session time: pulled from the clock while it runs, is not paused and can be seen, once
  // a second just after the shown second changes (each tick schedules the next), so the window
  // wakes only when the text is different.
  _ticker.setSingleShot(true);
  // A coarse timer may be off by about 5 %, some 50 ms in a second, which is more than the 5 ms
  // margin used in _tick(). Firing early would show the same second again.
  _ticker.setTimerType(Qt::PreciseTimer);
  connect(&_ticker, &QTimer::timeout, this, &HomeState::_tick);
  // Any issue stops the ticking, Reconnecting included, so the time stands still while the session
  // is paused or the window is hidden.
  _ticking.setBinding(
      [this] { return _connected.value() && _issue.value() == NoIssue && _shown.value(); });
  // On a start, _tick() shows the current time and starts the timer. On a stop, it writes the time
  // once more without scheduling, and the timer left from the last tick is then stopped.
  _tickingWatch = _ticking.addNotifier([this] {
    _tick();
    if (!_ticking.value()) _ticker.stop();
  });
  // The shown time also clears (or freezes) when the row stops showing it while the ticker is
  // already stopped, e.g. a paused session that ends.
  _timeShown.setBinding([this] { return _connected.value() || _issue.value() == Reconnecting; });
  _timeShownWatch = _timeShown.addNotifier([this] { _tick(); });
  // Notifiers run only on later changes, so a tunnel that is already connected at construction
  // needs this first call.
  _tick();
}

HomeState::~HomeState() {
  // If a newer HomeState has already taken the pointer, destroying an older one leaves it alone.
  if (g_instance == this) g_instance = nullptr;
}

// Returns null unless a HomeState already exists, so one has to be constructed before QML first
// asks for it. C++ ownership keeps the QML engine from deleting an object it did not create.
HomeState* HomeState::create(QQmlEngine* /*qml*/, QJSEngine* /*js*/) {
  if (g_instance) QJSEngine::setObjectOwnership(g_instance, QJSEngine::CppOwnership);
  return g_instance;
}

void HomeState::_tick() {
  // With nothing to show, or no clock supplied, the text is cleared and no further tick is
  // scheduled.
  if (!_timeShown.value() || !_parts.sessionElapsed) {
    _sessionTime = QString();
    return;
  }
  const std::chrono::milliseconds elapsed = _parts.sessionElapsed();
  _sessionTime = formatSession(elapsed);
  if (_ticking.value()) {
    // A few milliseconds past the next whole second, so that the tick never lands just before it.
    const auto intoSecond = std::chrono::milliseconds(((elapsed.count() % 1000) + 1000) % 1000);
    // At 12,340 ms the session is 340 ms into its second, so the timer gets 1000 - 340 + 5 = 665
    // ms and fires near 13,005 ms. The double remainder above keeps the offset in 0..999 for a
    // negative time too: -200 becomes 800, giving 205 ms.
    _ticker.start(kSecond - intoSecond + kPastTheSecond);
  }
}

void HomeState::_bindTexts() {
  // Reads the language on each call, so a binding that uses it runs again when the language
  // changes.
  const auto say = [this](Text t) { return screen::say(_parts.language.value(), kContext, t); };

  _label.setBinding([this, say] {
    const Issue issue = _issue.value();
    const Pending pending = _pending.value();
    // A pending action speaks before the issue: while the network is being checked the label says
    // so, although the issue is still Offline.
    switch (pending) {
      case CheckingNetwork:
        return say(kCheckingNetwork);
      case WaitingPermission:
        return say(kWaitingPermission);
      case Connecting:
        return say(kConnecting);
      case NoPending:
        break;
    }
    if (issue == NoIssue) {
      if (_connected.value()) return say(kConnected);
      if (connecting(pending, _parts.tunnelState.value().state)) return say(kConnecting);
      return say(kDisconnected);
    }
    // The end of the subscription is announced only after the nudge has finished; until then the
    // label looks like an ordinary disconnected state.
    if (issue == Expired && !_expiredShown.value()) return say(kDisconnected);
    return say(issueLabel(issue));
  });

  // The block holds and the tunnel is not up: a core that died, a restart, a failed start, the
  // watchdog's give-up while automatic return waits. While connected the block only stands
  // behind the tunnel, so it says nothing new. Both inputs are read every time: Qt 6.4 frees a
  // binding's observer list while notifying it when a re-evaluation registers more dependencies
  // than the last one, so the bindings below read their inputs up front, whatever the branch.
  const auto blockShown = [this] {
    const bool blocking = _parts.blocking.isValid() && _parts.blocking.value();
    const bool connected = _connected.value();
    return blocking && !connected;
  };
  // A start refused because the block could not be set up: trying again or elsewhere will not
  // help, turning the block off will.
  const auto blockFailed = [this] {
    const std::optional<ConnectFailure>& failure = _parts.connectFailure.value();
    // Looks for the text anywhere in the message, so a prefix added in front of the daemon's words
    // does not hide it.
    return failure && failure->message.find(kBlockFailure) != std::string::npos;
  };
  // "The internet works without encryption" is untrue while the block holds; the block's note
  // says what is true instead.
  const auto helpFor = [](Issue issue, bool blockNoted,
                          bool blockFailedNow) -> std::optional<Text> {
    if (issue == WatchdogOff && blockNoted) return std::nullopt;
    if (issue == Connection && blockFailedNow) return kHelpBlockFailed;
    return issueHelp(issue);
  };
  _blockNote.setBinding([this, blockShown] {
    const QString language = _parts.language.value();
    return blockShown() ? screen::say(language, kContext, kBlocking) : QString();
  });

  _help.setBinding([this, say, blockShown, blockFailed, helpFor] {
    const Issue issue = _issue.value();
    const bool pending = _pending.value() != NoPending;
    const bool noted = blockShown();
    const bool refused = blockFailed();
    if (pending) return QString();
    const auto help = helpFor(issue, noted, refused);
    return help ? say(*help) : QString();
  });
  _contact.setBinding([this, say] {
    if (_issue.value() != Servers || _pending.value() != NoPending) return QString();
    return say(kContactUs);
  });
  _showUpdateButton.setBinding(
      [this] { return _issue.value() == UpdateRequired && _pending.value() == NoPending; });
  _showRenew.setBinding([this] { return _expiredShown.value(); });

  // Builds one sentence chain for assistive technology: label, VPN state, block note, help. For
  // Servers with nothing pending it reads "Couldn’t connect. VPN is off.", then the help, the
  // contact line and the support handle. All inputs are read before the first return, for the
  // reason given at blockShown.
  _spoken.setBinding([this, blockShown, blockFailed, helpFor] {
    const QString language = _parts.language.value();
    const auto say = [&language](Text t) { return screen::say(language, kContext, t); };
    const Issue issue = _issue.value();
    const Pending pending = _pending.value();
    const bool isConnecting = connecting(pending, _parts.tunnelState.value().state);
    const bool connected = _connected.value();
    const bool expiredShown = _expiredShown.value();
    const QString label = _label.value();
    const bool noted = blockShown();
    const bool refused = blockFailed();
    const auto withNote = [&](QString text) {
      return noted ? text + QStringLiteral(". ") + say(kBlocking) : text;
    };
    if (issue == NoIssue) {
      if (connected) return say(kVpnConnected);
      return withNote(say(isConnecting ? kConnecting : kVpnOff));
    }
    if (issue == Expired && !expiredShown) return withNote(say(kVpnOff));
    QString text = label;
    // While reconnecting the session counts as paused, not ended, so "VPN is off" is not added.
    if (issue != Reconnecting) text += QStringLiteral(". ") + say(kVpnOff);
    text = withNote(text);
    const auto help = helpFor(issue, noted, refused);
    if (pending == NoPending && help) {
      text += QStringLiteral(". ") + say(*help);
      if (issue == Servers)
        text += QLatin1Char(' ') + say(kContactUs) + QLatin1Char(' ') + _parts.supportHandle;
    }
    return text;
  });

  _ballName.setBinding([this, say] {
    const Issue issue = _issue.value();
    const Pending pending = _pending.value();
    const bool quiet =
        pending == NoPending && !connecting(pending, _parts.tunnelState.value().state);
    if (issue == NoIssue && _connected.value()) return say(kBallDisconnect);
    if (issue == NoIssue && quiet) return say(kBallConnect);
    // Reconnecting is left out so that it falls through to the cancel name: tapBall() calls
    // cancel() in that tunnel state.
    if (issue != NoIssue && issue != Reconnecting && quiet) return say(kBallRetry);
    return say(kBallCancel);
  });

  // The session row.
  _sessionVisible.setBinding([this] {
    const Issue issue = _issue.value();
    return issue == NoIssue || issue == Reconnecting;
  });
  _sessionLabel.setBinding(
      [this, say] { return say(_issue.value() == Reconnecting ? kPaused : kSessionTime); });
  _sessionName.setBinding([this, say] {
    QString name = say(kSessionName);
    if (_issue.value() == Reconnecting) name += QStringLiteral(". ") + say(kPaused);
    return name;
  });

  // The country card and the detail line, from the server sheet's rows: the selected location,
  // else in automatic mode the automatic exit location when known.
  _cardVisible.setBinding([this] {
    const Issue issue = _issue.value();
    return issue == NoIssue || issue == Connection || issue == Reconnecting;
  });
  // With both flags false there is no location to name, and the card falls back to its general
  // texts.
  struct Shown {
    QString title;
    QString flag;
    bool chosen = false;     // a location the user chose
    bool automatic = false;  // the automatic exit location
  };
  // The first row marked as selected wins. Without one, the automatic location is used only if
  // automatic mode is on and its title is known; a missing server list gives the empty result.
  // Each binding that calls this depends on the rows.
  const auto shown = [this]() -> Shown {
    if (!_parts.servers) return {};
    const QVariantList rows = _parts.servers->bindableRows().value();
    for (const QVariant& row : rows) {
      const QVariantMap map = row.toMap();
      if (map.value(QStringLiteral("selected")).toBool()) {
        return {map.value(QStringLiteral("title")).toString(),
                map.value(QStringLiteral("flag")).toString(), true, false};
      }
    }
    const QString autoTitle = _parts.servers->bindableAutoTitle().value();
    if (_parts.servers->bindableAutoSelected().value() && !autoTitle.isEmpty()) {
      return {autoTitle, _parts.servers->bindableAutoFlag().value(), false, true};
    }
    return {};
  };
  _detail.setBinding([this, say, shown] {
    if (_issue.value() != NoIssue) return QString();
    const Shown s = shown();
    if (s.chosen) return s.title;
    if (s.automatic) return say(kBestServerIs).arg(s.title);
    return say(kBestServer);
  });
  _cardShowsLocation.setBinding([shown] {
    const Shown s = shown();
    return s.chosen || s.automatic;
  });
  _cardTitle.setBinding([say, shown] {
    const Shown s = shown();
    return s.chosen || s.automatic ? s.title : say(kChooseCountry);
  });
  _cardSubtitle.setBinding([say, shown] {
    const Shown s = shown();
    if (s.chosen) return say(kCountry);
    return say(s.automatic ? kBestAutomatic : kAutomatic);
  });
  _cardFlag.setBinding([shown] {
    const Shown s = shown();
    return s.chosen || s.automatic ? s.flag : QStringLiteral("none");
  });
  _cardName.setBinding([say, shown] {
    const Shown s = shown();
    QString name = say(kChooseCountry);
    if (s.chosen || s.automatic) name += QStringLiteral(": ") + s.title;
    return name;
  });

  // The update row and the update button.
  const auto description = [this]() -> std::optional<UpdateDescription> {
    (void)_updateGeneration.value();
    // Without a release there is nothing to describe, and the row, its texts and its action all
    // switch off together.
    if (!_parts.update || !_parts.update->flow().release) return std::nullopt;
    // Any language other than "ru" gets the English description.
    const UiLanguage language =
        _parts.language.value() == QStringLiteral("ru") ? UiLanguage::russian : UiLanguage::english;
    return describe(_parts.update->flow(), language);
  };
  _updateRowVisible.setBinding([description] { return description().has_value(); });
  _updateStatus.setBinding([description] {
    const auto d = description();
    return d ? d->status : QString();
  });
  _updateButton.setBinding([description] {
    const auto d = description();
    return d && d->button ? *d->button : QString();
  });
  _updateActionable.setBinding([description] {
    const auto d = description();
    return d && d->action == UpdateAction::install;
  });
  _updateDownloading.setBinding([this] {
    (void)_updateGeneration.value();
    return _parts.update && _parts.update->flow().release &&
           _parts.update->flow().phase == UpdatePhase::downloading;
  });
  _updateProgress.setBinding([this] {
    (void)_updateGeneration.value();
    return _parts.update ? _parts.update->flow().progress : 0.0;
  });
  // Joins the status and the button text for the row's name; without a button the separator is
  // left out as well.
  _updateRowName.setBinding([this] {
    const QString button = _updateButton.value();
    return button.isEmpty() ? _updateStatus.value()
                            : _updateStatus.value() + QStringLiteral(". ") + button;
  });
}

// For an ended subscription the tap does not reach tapBall(). The first one emits nudge(), and
// further taps are ignored until nudgeFinished() is called. After that _expiredFlag is set and
// taps do nothing until the issue changes.
void HomeState::tap() {
  if (!_inputEnabled.value()) return;
  if (_issue.value() == Expired) {
    if (_nudging || _expiredFlag.value()) return;
    _nudging = true;
    emit nudge();
    return;
  }
  // Dropping a QCoro task does not stop its coroutine, so the action goes on after tap() returns.
  // Running it through _run() gives its exceptions a place to be logged.
  auto task = _run([this] { return tapBall(); });
  Q_UNUSED(task);
}

// Calls without a running nudge are ignored. The issue is checked again because the subscription
// may have been renewed while the nudge played; the flag is then left unset.
void HomeState::nudgeFinished() {
  if (!_nudging) return;
  _nudging = false;
  if (_issue.value() == Expired) _expiredFlag = true;
}

// Takes the action by value so that the coroutine's frame holds its own copy, whatever happens to
// the caller's. After the await it touches no member, so it can finish even if the home screen is
// gone.
QCoro::Task<> HomeState::_run(std::function<QCoro::Task<>()> action) {
  try {
    auto task = action();
    co_await task;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "home: %s\n", e.what());
  }
}

// The tunnel state is looked at before the issue: a running attempt is cancelled and a live
// connection closed, whatever issue is shown. Only for other states does the issue choose the
// remedy.
QCoro::Task<> HomeState::tapBall() {
  const Issue issue = _issue.value();
  if (issue == Expired || issue == UpdateRequired) co_return;
  const TunnelState state = _parts.tunnelState.value().state;
  if (state == TunnelState::connecting || state == TunnelState::reconnecting) {
    auto task = _parts.cancel();
    co_await task;
    co_return;
  }
  if (state == TunnelState::connected) {
    auto task = _parts.disconnect();
    co_await task;
    co_return;
  }
  switch (issue) {
    case Offline: {
      auto task = _checkThenConnect();
      co_await task;
      break;
    }
    case Servers: {
      auto task = _refreshThenConnect();
      co_await task;
      break;
    }
    // The restore has to finish before the refresh starts, and if it throws, the refresh is
    // skipped. Nothing connects here: once the issue has cleared, another tap does that.
    case Storage: {
      auto restore = _parts.restore();
      co_await restore;
      auto refresh = _parts.refresh();
      co_await refresh;
      break;
    }
    case LegacyCheck: {
      auto refresh = _parts.refresh();
      co_await refresh;
      break;
    }
    case Permission:
    case Connection: {
      auto task = _retry(issue);
      co_await task;
      break;
    }
    // NoIssue and WatchdogOff get here: Expired, UpdateRequired and Reconnecting have already
    // returned above.
    default: {
      auto task = _parts.connect();
      co_await task;
      break;
    }
  }
}

QCoro::Task<> HomeState::_checkThenConnect() {
  // The object may be destroyed while the coroutine is suspended, so members are used after an
  // await only if this pointer is still set.
  QPointer<HomeState> self(this);
  _pendingSet = CheckingNetwork;
  try {
    auto check = _parts.checkNetwork();
    const bool online = co_await check;
    if (online && self) {
      _pendingSet = Connecting;
      auto task = _parts.connect();
      co_await task;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "home: offline check failed: %s\n", e.what());
  }
  // Reached when offline, after a connection and after an exception alike. Since _pendingSet
  // overrides the other sources in _pending, leaving it set would keep the screen busy for good.
  if (self) _pendingSet = NoPending;
}

QCoro::Task<> HomeState::_refreshThenConnect() {
  QPointer<HomeState> self(this);
  _pendingSet = Connecting;
  try {
    auto refresh = _parts.refresh();
    co_await refresh;
    if (self) {
      const SubscriptionSnapshot& s = _snapshot.value();
      // Read only after the refresh, when the snapshot may have gained a manifest. If it still has
      // no locations, no connection is tried and the issue stays Servers.
      if (s.manifest && !s.manifest->locations().empty()) {
        auto task = _parts.connect();
        co_await task;
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "home: servers refresh failed: %s\n", e.what());
  }
  if (self) _pendingSet = NoPending;
}

// Holds the issue on screen for the length of the attempt, so that a failure cleared by the new
// attempt does not make the issue vanish and come back. Both values are set before connect() is
// called.
QCoro::Task<> HomeState::_retry(Issue issue) {
  QPointer<HomeState> self(this);
  _retrying = issue;
  _pendingSet = issue == Permission ? WaitingPermission : Connecting;
  // The error is kept until the state below has been reset, then thrown on for _run() to log; the
  // two actions above log their own errors instead.
  std::exception_ptr error;
  try {
    auto task = _parts.connect();
    co_await task;
  } catch (...) {
    error = std::current_exception();
  }
  if (self) {
    _retrying = std::nullopt;
    _pendingSet = NoPending;
  }
  if (error) std::rethrow_exception(error);
}

void HomeState::installUpdate() {
  // Only a flow whose described action is install can be started, so a call while a download is
  // shown with another action does nothing.
  if (!_parts.update || !_updateActionable.value()) return;
  auto task = _run([this] { return _parts.update->install(); });
  Q_UNUSED(task);
}

void HomeState::resumed() {
  if (_parts.update) _parts.update->resumed();
}

void HomeState::openSupport() {
  // An empty address is not a valid QUrl, so without a configured chat this does nothing.
  if (_parts.openUrl && _parts.supportChatUrl.isValid()) _parts.openUrl(_parts.supportChatUrl);
}

}  // namespace karvo
