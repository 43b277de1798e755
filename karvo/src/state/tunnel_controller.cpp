// The tunnel controller: connect with retries, cancel, disconnect, location changes and the
// derived tunnel state.
#include "state/tunnel_controller.h"

#include <QDebug>
#include <QPointer>
#include <coroutine>
#include <stdexcept>

#include "engine/profile_builder.h"
#include "helper_paths.h"

namespace karvo {

std::string_view connectFailureKindName(ConnectFailureKind kind) {
  switch (kind) {
    case ConnectFailureKind::connection:
      return "connection";
    case ConnectFailureKind::offline:
      return "offline";
    case ConnectFailureKind::permission:
      return "permission";
  }
  return "connection";
}

namespace detail {

// One engine start awaiting its outcome. It listens from before the start call, so no status of
// that start is missed; it completes once, with the first decisive status or with none when
// cancelled, and stops listening then. A status stamped with another start's number is an older
// start still finishing in the plugin's queue and is not this start's outcome; an unstamped one
// (a stop, a status query) still counts.
class PendingAttempt {
 public:
  PendingAttempt(TunnelEngine& engine, int64_t startId) : _startId(startId) {
    _subscription = QObject::connect(&engine.statusStream(), &TunnelEngine::statusChanged,
                                     [this](const TunnelStatus& status) { _take(status); });
  }
  ~PendingAttempt() { QObject::disconnect(_subscription); }
  PendingAttempt(const PendingAttempt&) = delete;
  PendingAttempt& operator=(const PendingAttempt&) = delete;

  void cancel() { _complete(std::nullopt); }

  struct Awaiter {
    PendingAttempt* attempt;
    [[nodiscard]] bool await_ready() const noexcept { return attempt->_done; }
    void await_suspend(std::coroutine_handle<> handle) { attempt->_waiter = handle; }
    std::optional<TunnelStatus> await_resume() const { return attempt->_result; }
  };
  [[nodiscard]] Awaiter completion() { return Awaiter{this}; }

 private:
  void _take(const TunnelStatus& status) {
    if (_done) return;
    if (status.startId && *status.startId != _startId) return;
    if (status.state == TunnelState::connecting) _sawConnecting = true;
    if (status.state == TunnelState::connected || status.state == TunnelState::error ||
        (status.state == TunnelState::disconnected && _sawConnecting)) {
      _complete(status);
    }
  }

  void _complete(std::optional<TunnelStatus> result) {
    if (_done) return;
    _done = true;
    _result = std::move(result);
    QObject::disconnect(_subscription);
    if (auto waiter = std::exchange(_waiter, nullptr)) waiter.resume();
  }

  int64_t _startId;
  QMetaObject::Connection _subscription;
  bool _done = false;
  bool _sawConnecting = false;
  std::optional<TunnelStatus> _result;
  std::coroutine_handle<> _waiter;
};

}  // namespace detail

namespace {

void require(bool present, const char* name) {
  if (!present) throw std::logic_error(std::string("tunnel controller: missing ") + name);
}

// The text of an engine call's error: a state error's message, a platform error's message (its
// code when it has none), otherwise the error's text.
std::string messageOf(const std::exception& error) {
  if (const auto* platform = dynamic_cast<const EnginePlatformError*>(&error)) {
    return platform->message().empty() ? platform->code() : platform->message();
  }
  return error.what();
}

// The stop after a cancelled start connected anyway: the user already asked for the tunnel to be
// down, so a failing stop has nobody to tell; the line is for the debug log.
QCoro::Task<> stopIgnoringErrors(QPointer<TunnelEngine> engine) {
  try {
    co_await engine->stop(StopBlock::drop);
  } catch (const std::exception& error) {
    qDebug() << "tunnel: stop after cancel failed:" << error.what();
  }
}

}  // namespace

TunnelController::TunnelController(TunnelControllerParts parts, QObject* parent)
    : QObject(parent),
      _parts(std::move(parts)),
      _sessionClock([scheduler = _parts.scheduler] { return scheduler->now(); }) {
  require(_parts.engine, "engine");
  require(_parts.network, "network");
  require(_parts.prefs, "prefs");
  require(_parts.journal, "journal");
  require(_parts.scheduler, "scheduler");
  require(bool(_parts.manifest), "manifest");
  require(bool(_parts.nat64Discovery), "nat64Discovery");
  require(bool(_parts.catalogAddresses), "catalogAddresses");

  _raw = _parts.engine->currentStatus();
  _blocking = _parts.engine->currentStatus().blocking.value_or(false);
  _blockPref = _parts.prefs->value().blockOnDrop();
  _prefsWatch = _parts.prefs->bindableValue().addNotifier([this] { _onPrefsChanged(); });
  QObject::connect(&_parts.engine->statusStream(), &TunnelEngine::statusChanged, this,
                   &TunnelController::_onStatus);
  _tunnelState.setBinding([this] { return _derive(); });
  _clockDriver = _tunnelState.addNotifier([this] { _driveSessionClock(); });
  _driveSessionClock();
}

TunnelController::~TunnelController() {
  _cancelPending();
}

TunnelStatus TunnelController::_derive() const {
  const TunnelStatus raw = _raw.value();
  const bool online = _parts.network->bindableOnlineNow().value();
  if (_cancelled.value()) return TunnelStatus{};
  if (_attemptInFlight.value() &&
      (raw.state == TunnelState::error || raw.state == TunnelState::disconnected)) {
    return TunnelStatus{TunnelState::connecting, std::nullopt, std::nullopt};
  }
  if (raw.state != TunnelState::connected || online) return raw;
  return TunnelStatus{TunnelState::reconnecting, std::nullopt, raw.since};
}

void TunnelController::_driveSessionClock() {
  switch (_tunnelState.value().state) {
    case TunnelState::connected:
      if (_sessionClock.paused()) {
        _sessionClock.resume();
      } else if (!_clockStarted) {
        _sessionClock.start();
      }
      _clockStarted = true;
      break;
    case TunnelState::reconnecting:
      _sessionClock.pause();
      break;
    case TunnelState::disconnected:
    case TunnelState::error:
      _sessionClock.reset();
      _clockStarted = false;
      break;
    case TunnelState::connecting:
      break;
  }
}

void TunnelController::_onPrefsChanged() {
  const bool on = _parts.prefs->value().blockOnDrop();
  if (on == _blockPref) return;
  _blockPref = on;
  if (on) return;
  // Turned off while the block holds with no tunnel up (a failed start, a give-up): the user
  // chose to go unprotected, so the block goes now rather than at the next start. Queued: this
  // runs inside the preference's notification, where changing the cells the screens bind to is
  // not safe.
  QMetaObject::invokeMethod(
      this,
      [this] {
        const TunnelState state = _tunnelState.value().state;
        if (_parts.prefs->value().blockOnDrop() || !_blocking.value() || _attemptInFlight.value() ||
            (state != TunnelState::disconnected && state != TunnelState::error)) {
          return;
        }
        QCoro::Task<> dropping = disconnect(true);
      },
      Qt::QueuedConnection);
}

StopBlock TunnelController::_supervisorStop() const {
  return _parts.prefs->value().blockOnDrop() ? StopBlock::keep : StopBlock::drop;
}

void TunnelController::_onStatus(const TunnelStatus& status) {
  if (status.blocking) _blocking = *status.blocking;
  // Which start caused a status matters to the pending attempt only, the block's state only the
  // cell above; the screens see the state.
  TunnelStatus shown = status;
  shown.startId.reset();
  shown.blocking.reset();
  _raw = shown;
  if (status.state == TunnelState::disconnected || status.state == TunnelState::error) {
    _cancelled = false;
  } else if (status.state == TunnelState::connected && _cancelled.value()) {
    // A start the user cancelled completed anyway: stop it again.
    stopIgnoringErrors(_parts.engine);
  }
  emit engineStatusChanged(shown);
}

void TunnelController::_recordFailure(ConnectFailure failure) {
  ++_connectFailureCount;
  _connectFailure = std::move(failure);
}

QCoro::Task<> TunnelController::refresh() {
  try {
    QCoro::Task<TunnelStatus> asking = _parts.engine->refreshStatus();
    const TunnelStatus status = co_await std::move(asking);
    _onStatus(status);
  } catch (const std::exception& error) {
    // The stream still delivers the engine's next status; until then the last one stands.
    qDebug() << "tunnel: status query failed:" << error.what();
  }
}

std::string TunnelController::selectedTag(const AppManifest& manifest) const {
  const std::string selected = _parts.prefs->value().location();
  if (selected == "auto") return selected;
  for (const Location& location : manifest.locations()) {
    for (const std::string& tag : location.outboundTags) {
      if (tag == selected) return selected;
    }
  }
  return "auto";
}

ConnectFailure TunnelController::_classify(std::string message) const {
  const bool online = _parts.network->onlineNow();
  return ConnectFailure{online ? ConnectFailureKind::connection : ConnectFailureKind::offline,
                        std::move(message), true};
}

void TunnelController::_cancelPending() {
  if (auto pending = std::exchange(_pending, nullptr)) pending->cancel();
}

void TunnelController::_supersede() {
  ++_attemptGeneration;
  _attemptInFlight = false;
  _cancelPending();
  _connectFailure = std::nullopt;
}

QCoro::Task<> TunnelController::connect(bool byUser) {
  const std::optional<AppManifest> manifest = _parts.manifest();
  if (!manifest) co_return;
  _parts.journal->info("connect: " + selectedTag(*manifest));
  if (byUser) ++_userActionCount;
  _cancelled = false;
  const int64_t generation = ++_attemptGeneration;
  _attemptInFlight = true;
  _connectFailure = std::nullopt;

  try {
    int retries = 0;
    for (;;) {
      QCoro::Task<std::optional<ConnectFailure>> attempt = _attempt(*manifest, generation);
      const std::optional<ConnectFailure> failure = co_await std::move(attempt);
      if (_attemptGeneration != generation) co_return;
      if (!failure) {
        _attemptInFlight = false;
        co_return;
      }
      if (failure->retryable && failure->kind == ConnectFailureKind::connection && retries < 2) {
        co_await _parts.scheduler->sleep(_parts.retryDelay);
        if (_attemptGeneration != generation) co_return;
        ++retries;
        continue;
      }
      _parts.journal->warn("connect failed (" + std::string(connectFailureKindName(failure->kind)) +
                           "): " + failure->message);
      _recordFailure(*failure);
      // A listener of the failure may have started another action already.
      if (_attemptGeneration == generation) _attemptInFlight = false;
      co_return;
    }
  } catch (...) {
    if (_attemptGeneration == generation) _attemptInFlight = false;
    throw;
  }
}

QCoro::Task<std::optional<ConnectFailure>> TunnelController::_attempt(AppManifest manifest,
                                                                      int64_t generation) {
  TunnelEngine& engine = *_parts.engine;
  QCoro::Task<std::optional<Nat64Prefix>> discovering = _parts.nat64Discovery();
  const std::optional<Nat64Prefix> nat64 = co_await std::move(discovering);
  if (_attemptGeneration != generation) co_return std::nullopt;
  QCoro::Task<std::vector<std::string>> resolving = _parts.catalogAddresses();
  const std::vector<std::string> addresses = co_await std::move(resolving);
  if (_attemptGeneration != generation) co_return std::nullopt;

  TunnelEngine::Json profile;
  try {
    // A fresh control port per start: the engine reads it back from the profile, and every
    // control-API client of the app asks the engine for the port of the profile last applied.
    profile = ProfileBuilder(engine::daemonRoot()).build(manifest, addresses, _parts.clashApiSecret, {}, nat64,
                                     _parts.prefs->value().ruDirect(), chooseControlPort());
  } catch (const ProfileRejected& rejected) {
    _parts.journal->error("profile rejected: " + rejected.reason());
    co_return ConnectFailure{ConnectFailureKind::connection, rejected.message(), false};
  }

  _cancelPending();
  const int64_t startId = ++_startCount;
  auto pending = std::make_shared<detail::PendingAttempt>(engine, startId);
  _pending = pending;

  std::optional<ConnectFailure> startFailure;
  try {
    // Arguments go into named values before the await: GCC 12 mishandles temporaries passed by
    // value to a coroutine inside a co_await expression.
    EngineOptions options{selectedTag(manifest), startId, _parts.prefs->value().blockOnDrop()};
    QCoro::Task<> starting = engine.start(std::move(profile), std::move(options));
    co_await std::move(starting);
  } catch (const TunnelStateError& error) {
    pending->cancel();
    const std::string message = error.what();
    startFailure = message == kVpnPermissionDenied
                       ? ConnectFailure{ConnectFailureKind::permission, message, true}
                       : _classify(message);
  } catch (const std::exception& error) {
    pending->cancel();
    startFailure = _classify(messageOf(error));
  }
  if (startFailure) {
    if (_pending == pending) _pending = nullptr;
    co_return startFailure;
  }

  const std::optional<TunnelStatus> status = co_await pending->completion();
  if (_pending == pending) _pending = nullptr;
  if (!status || status->state == TunnelState::connected) co_return std::nullopt;
  co_return _classify(status->error.value_or("the engine stopped"));
}

QCoro::Task<> TunnelController::_guard(std::function<QCoro::Task<>()> action) {
  try {
    QCoro::Task<> running = action();
    co_await std::move(running);
  } catch (const std::exception& error) {
    const std::string message = messageOf(error);
    _parts.journal->warn("engine call failed: " + message);
    _recordFailure(ConnectFailure{ConnectFailureKind::connection, message, true});
  }
}

QCoro::Task<> TunnelController::cancel() {
  const TunnelState state = _tunnelState.value().state;
  if (state != TunnelState::connecting && state != TunnelState::reconnecting) co_return;
  _parts.journal->info("connect cancelled");
  ++_userActionCount;
  _supersede();
  _cancelled = true;
  // The user ends the attempt: nothing is left to wait for behind a block.
  QCoro::Task<> stopping =
      _guard([engine = _parts.engine] { return engine->stop(StopBlock::drop); });
  co_await std::move(stopping);
}

QCoro::Task<> TunnelController::disconnect(bool byUser) {
  _parts.journal->info("disconnect");
  if (byUser) ++_userActionCount;
  _supersede();
  const StopBlock block = byUser ? StopBlock::drop : _supervisorStop();
  QCoro::Task<> stopping = _guard([engine = _parts.engine, block] { return engine->stop(block); });
  co_await std::move(stopping);
}

QCoro::Task<> TunnelController::selectLocation(std::string tag) {
  const std::string old = _parts.prefs->value().location();
  _parts.prefs->setLocation(QString::fromStdString(tag));
  if (tag == old) co_return;
  _parts.journal->info("location: " + tag);
  switch (_tunnelState.value().state) {
    case TunnelState::connected:
    case TunnelState::reconnecting: {
      QCoro::Task<> selecting =
          _guard([engine = _parts.engine, tag] { return engine->select(tag); });
      co_await std::move(selecting);
      break;
    }
    case TunnelState::connecting: {
      QCoro::Task<> connecting = connect();
      co_await std::move(connecting);
      break;
    }
    case TunnelState::disconnected:
    case TunnelState::error:
      break;
  }
}

}  // namespace karvo
