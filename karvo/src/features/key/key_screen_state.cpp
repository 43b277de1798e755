// The key screen's check and hand-over. Only the outcome of the current attempt changes the
// screen; every way out of a check (refusal, error, supersession, an edit) ends in idle or
// accepted, never in checking.
#include "features/key/key_screen_state.h"

#include <QJSEngine>
#include <QTimer>
#include <cstdio>
#include <exception>
#include <variant>

#include "features/home/screen_text.h"
#include "features/shell/shell_state.h"
#include "state/entry_state.h"

namespace karvo {

namespace {

// Set by the constructor and cleared by the destructor of the same object; create() hands it to
// QML.
KeyScreenState* g_instance = nullptr;

// Must equal the context literal in the QT_TRANSLATE_NOOP3 marks below, because the Russian lookup
// goes by context, source and role together.
constexpr const char* kContext = "KeyScreen";
using screen::Text;

const Text kEmpty = QT_TRANSLATE_NOOP3("KeyScreen", "Enter your access key", "@info:status error");
const Text kInvalid =
    QT_TRANSLATE_NOOP3("KeyScreen", "Invalid key. Check it and try again", "@info:status error");
const Text kService = QT_TRANSLATE_NOOP3(
    "KeyScreen", "Key verification is unavailable.\nTry again later", "@info:status error");
const Text kLimit = QT_TRANSLATE_NOOP3("KeyScreen", "Device limit reached", "@info:status error");
const Text kContactLimit = QT_TRANSLATE_NOOP3("KeyScreen", "Contact us", "@info contact line");
const Text kContactService = QT_TRANSLATE_NOOP3("KeyScreen", "or contact us", "@info contact line");
const Text kConnect = QT_TRANSLATE_NOOP3("KeyScreen", "Connect", "@action:button");
const Text kChecking = QT_TRANSLATE_NOOP3("KeyScreen", "Checking your key…", "@action:button");
const Text kAccepted = QT_TRANSLATE_NOOP3("KeyScreen", "Key accepted", "@action:button");

}  // namespace

// Turns the snapshot of a refused import into the field's error. Phases without a case of their
// own, even ones that are no failure, fall back to Service.
KeyScreenState::Error KeyScreenState::refusalError(const SubscriptionSnapshot& snapshot) {
  switch (snapshot.phase) {
    case SubscriptionPhase::rejected:
      return Invalid;
    case SubscriptionPhase::unreachable:
      return Service;
    case SubscriptionPhase::deviceLimit:
      return Limit;
    case SubscriptionPhase::inactive:
      // With a manifest the key itself gets the blame; without one the result is NoError, which
      // makes _check() leave for "/" instead of showing an error.
      return snapshot.manifest ? Invalid : NoError;
    default:
      return Service;
  }
}

KeyScreenState::KeyScreenState(KeyParts parts, QObject* parent)
    : QObject(parent), _parts(std::move(parts)) {
  g_instance = this;
  // Reads the language inside whichever binding calls it, so a language switch re-evaluates every
  // text built with it.
  const auto say = [this](Text t) { return screen::say(_parts.language.value(), kContext, t); };
  _errorText.setBinding([this, say] {
    switch (_error.value()) {
      case Empty:
        return say(kEmpty);
      case Invalid:
        return say(kInvalid);
      case Service:
        return say(kService);
      case Limit:
        return say(kLimit);
      case NoError:
        break;
    }
    return QString();
  });
  _contact.setBinding([this, say] {
    switch (_error.value()) {
      case Service:
        return say(kContactService);
      case Limit:
        return say(kContactLimit);
      default:
        return QString();
    }
  });
  _showSupport.setBinding([this] { return _error.value() != Service && _error.value() != Limit; });
  _buttonLabel.setBinding([this, say] {
    switch (_phase.value()) {
      case Checking:
        return say(kChecking);
      case Accepted:
        return say(kAccepted);
      case Idle:
        break;
    }
    return say(kConnect);
  });
  // Guards only the button: _check() itself turns away Accepted alone, so a submit during Checking
  // starts a newer attempt that overtakes the first.
  _buttonEnabled.setBinding([this] { return _phase.value() == Idle; });
  _canKeep.setBinding([this] {
    const QString phase = _parts.subscriptionPhase.value();
    return _phase.value() != Accepted && !phase.isEmpty() && phase != QStringLiteral("empty") &&
           phase != QStringLiteral("storageFailure");
  });
  if (_parts.shell) {
    // A link that arrives while the screen is hidden is left in the shell; shown() picks it up.
    connect(_parts.shell, &ShellState::pendingImportChanged, this, [this] {
      const QString link = _parts.shell->pendingImportLink();
      if (_shown && !link.isEmpty()) _adopt(link, _parts.shell->pendingImportTrusted());
    });
  }
}

KeyScreenState::~KeyScreenState() {
  if (g_instance == this) g_instance = nullptr;
}

KeyScreenState* KeyScreenState::create(QQmlEngine* /*qml*/, QJSEngine* /*js*/) {
  // Without this the QML engine could take ownership of the singleton and delete an object the
  // application owns.
  if (g_instance) QJSEngine::setObjectOwnership(g_instance, QJSEngine::CppOwnership);
  return g_instance;
}

// Invalidates every check and queued submit that holds an older attempt number. The explicit
// signal is needed because _attempt is a plain int, not a bindable property.
void KeyScreenState::_raise() {
  ++_attempt;
  emit changed();
}

void KeyScreenState::shown() {
  _raise();
  _shown = true;
  _phase = Idle;
  _error = NoError;
  _text = QString();
  _replacing = false;
  if (_parts.entry && _parts.entry->phase() != EntryNotifier::Idle) _parts.entry->cancel();
  if (_parts.shell && !_parts.shell->pendingImportLink().isEmpty()) {
    _adopt(_parts.shell->pendingImportLink(), _parts.shell->pendingImportTrusted());
  }
}

// The phase may stay Checking here, since the dropped outcome no longer resets it; the next
// shown() does.
void KeyScreenState::hidden() {
  _shown = false;
  _raise();
}

void KeyScreenState::_adopt(const QString& link, bool trusted) {
  _raise();
  _phase = Idle;
  _error = NoError;
  _text = link.left(kMaxLength);
  const QString phase = _parts.subscriptionPhase.value();
  // Computed once per adopted link, not bound: a later phase change leaves the note as it is until
  // the next check, link or shown().
  _replacing = !phase.isEmpty() && phase != QStringLiteral("empty") &&
               phase != QStringLiteral("storageFailure");
  // Only a trusted link that replaces nothing is submitted by itself; otherwise it waits in the
  // field for the user.
  if (_replacing.value() || !trusted) return;
  // After the next frame, unless something moved on meanwhile.
  QTimer::singleShot(0, this, [this, attempt = _attempt] {
    if (attempt == _attempt && _shown) submit();
  });
}

void KeyScreenState::edit(const QString& text) {
  if (_phase.value() == Accepted) return;
  const QString next = text.left(kMaxLength);
  // An unchanged text must not raise the attempt, or a field that merely reports its current value
  // would cancel a running check.
  if (next == _text.value()) return;
  _raise();
  _text = next;
  // Only Invalid speaks about the typed text; Empty, Service and Limit stay until the next submit,
  // link or shown().
  if (_error.value() == Invalid) _error = NoError;
  // An edit overtakes a running check: the screen takes input again.
  _phase = Idle;
}

// Does not wait: a QCoro task starts at once and runs on after its task object is dropped.
void KeyScreenState::submit() {
  auto task = _check();
  Q_UNUSED(task);
}

QCoro::Task<> KeyScreenState::check() {
  return _check();
}

// Runs one attempt from field to outcome. All state before the co_await is set synchronously, and
// nothing after it may touch a member until the attempt has been compared.
QCoro::Task<> KeyScreenState::_check() {
  if (_phase.value() == Accepted) co_return;
  if (_parts.shell) _parts.shell->takePendingImport();
  const QString text = _text.value().trimmed();
  const auto refuse = [this](Error error) {
    _raise();  // a check still running no longer speaks for the field
    _error = error;
    _phase = Idle;
  };
  if (text.isEmpty()) {
    refuse(Empty);
    co_return;
  }
  // A missing urlsForKey gives an empty list, so every key is then refused as Invalid.
  const QStringList urls = _parts.urlsForKey ? _parts.urlsForKey(text) : QStringList();
  if (urls.isEmpty()) {
    refuse(Invalid);
    co_return;
  }
  // Raise first, then copy: with _attempt at 4 this check becomes 5, and an edit during the import
  // makes it 6, so the outcome of 5 is dropped.
  _raise();
  const int attempt = _attempt;
  _error = NoError;
  _phase = Checking;
  _replacing = false;

  // The screen state may be destroyed while the import is awaited; the pointer then reads null.
  QPointer<KeyScreenState> self(this);
  ImportOutcome outcome;
  bool raised = false;
  try {
    // An unset import function throws std::bad_function_call, which the catch below reports as
    // Service.
    auto task = _parts.import(urls);
    outcome = co_await task;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "key: import failed: %s\n", e.what());
    raised = true;
  }
  // The order matters: self is tested before _attempt is read through this.
  if (!self || attempt != _attempt) co_return;
  if (raised) {
    _error = Service;
    _phase = Idle;
    co_return;
  }
  // Another import took over, so the screen returns to Idle with the text kept and no error.
  if (std::holds_alternative<ImportSuperseded>(outcome)) {
    _phase = Idle;
    co_return;
  }
  if (const auto* refused = std::get_if<ImportRefused>(&outcome)) {
    const Error error = refusalError(refused->snapshot);
    _error = error;
    _phase = Idle;
    if (error == NoError && _parts.go) _parts.go(QStringLiteral("/"));
    co_return;
  }
  _phase = Accepted;
  _text = QString();
  // Remembers which entry run belongs to this key, so that handOver() can tell it from a later
  // one; -1 when there is no entry animation.
  _entryRun = _parts.entry ? _parts.entry->beginGrowing() : -1;
  emit accepted();
}

// Does nothing unless the screen is still shown with an accepted key and the entry animation is
// still on the run begun for it, so a late call cannot disturb a newer run or navigate.
void KeyScreenState::handOver(const QRectF& orb, bool motion) {
  if (!_shown || _phase.value() != Accepted) return;
  if (_parts.entry && _parts.entry->run() != _entryRun) return;
  if (_parts.entry) {
    if (motion) {
      _parts.entry->armDrop(orb);
    } else {
      _parts.entry->cancel();
    }
  }
  if (_parts.go) _parts.go(QStringLiteral("/"));
}

void KeyScreenState::keepCurrent() {
  if (_parts.shell) _parts.shell->takePendingImport();
  // Drops a running check's outcome, so it can neither show an error nor start the accepted
  // animation after the user chose to stay with the current key.
  _raise();
  if (_parts.go) _parts.go(QStringLiteral("/"));
}

// Without an opener or a valid address the call is silently ignored, as in openTerms().
void KeyScreenState::openSupport() {
  if (_parts.openUrl && _parts.supportChatUrl.isValid()) _parts.openUrl(_parts.supportChatUrl);
}

void KeyScreenState::openTerms() {
  if (_parts.openUrl && _parts.termsUrl.isValid()) _parts.openUrl(_parts.termsUrl);
}

}  // namespace karvo
