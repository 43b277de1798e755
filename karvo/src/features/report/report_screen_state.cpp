// The report screen's texts by state and the life of one sending.
#include "features/report/report_screen_state.h"

#include <QJSEngine>

#include "features/home/screen_text.h"

namespace karvo {

namespace {

// Runs one report sending per opening of the screen and turns its outcome into text. open()
// obtains a notifier, whose stateChanged signal leads to _follow(); that copies its id, refusal
// and state into properties, from which the note and the field's enabled flag are recomputed.
// close() drops the notifier and brings the same properties back to idle. This pointer holds the
// latest constructed state object, which create() hands to QML.
ReportScreenState* g_instance = nullptr;

constexpr const char* kContext = "ReportScreen";
using screen::Text;

// The macro only marks these texts for translation; the note binding passes them to screen::say
// with the current language, so a visible note is rebuilt when the language changes.
const Text kSentWithId = QT_TRANSLATE_NOOP3("ReportScreen", "Sent, report #%1", "@info:status");
const Text kSent = QT_TRANSLATE_NOOP3("ReportScreen", "Sent", "@info:status");
const Text kUnknownKey = QT_TRANSLATE_NOOP3(
    "ReportScreen", "The server does not recognise your key. Check the subscription.",
    "@info:status error");
const Text kRejected = QT_TRANSLATE_NOOP3(
    "ReportScreen", "The server did not accept the report. Update the app.", "@info:status error");
const Text kTooOften = QT_TRANSLATE_NOOP3(
    "ReportScreen", "Too many reports today. Try again tomorrow.", "@info:status error");
const Text kMoving = QT_TRANSLATE_NOOP3(
    "ReportScreen", "The subscription is being moved. Try again in a few seconds.",
    "@info:status error");
const Text kUnavailable = QT_TRANSLATE_NOOP3(
    "ReportScreen", "The server is unavailable. Try again later.", "@info:status error");
const Text kOffline = QT_TRANSLATE_NOOP3(
    "ReportScreen", "No internet. Check your connection and try again.", "@info:status error");

Text refusalText(DiagRefusal refusal, bool online) {
  switch (refusal) {
    case DiagRefusal::unknownKey:
      return kUnknownKey;
    case DiagRefusal::rejected:
      return kRejected;
    case DiagRefusal::tooOften:
      return kTooOften;
    case DiagRefusal::moving:
      return kMoving;
    case DiagRefusal::unavailable:
      return kUnavailable;
    // The same refusal reads differently by connection: with the device online the server is named
    // as the cause, otherwise the missing internet.
    case DiagRefusal::network:
      return online ? kUnavailable : kOffline;
  }
  return kUnavailable;
}

}  // namespace

ReportScreenState::ReportScreenState(ReportParts parts, QObject* parent)
    : QObject(parent), _parts(std::move(parts)) {
  g_instance = this;
  _counter.setBinding(
      [this] { return QStringLiteral("%1 / %2").arg(_comment.value().size()).arg(kMaxComment); });
  _fieldEnabled.setBinding([this] { return _state.value() == Idle || _state.value() == Failed; });
  _note.setBinding([this] {
    const QString language = _parts.language.value();
    switch (_state.value()) {
      case Sent: {
        const QString id = _reportId.value();
        return id.isEmpty() ? screen::say(language, kContext, kSent)
                            : screen::say(language, kContext, kSentWithId).arg(id);
      }
      case Failed: {
        // Without a bound network monitor the device counts as online.
        const bool online = _parts.online.isValid() ? _parts.online.value() : true;
        return screen::say(
            language, kContext,
            refusalText(_refusal.value().value_or(DiagRefusal::unavailable), online));
      }
      default:
        return QString();
    }
  });
}

ReportScreenState::~ReportScreenState() {
  // A newer instance may already have taken the pointer, and destroying an older one must not
  // clear it.
  if (g_instance == this) g_instance = nullptr;
}

ReportScreenState* ReportScreenState::create(QQmlEngine* /*qml*/, QJSEngine* /*js*/) {
  // Without explicit C++ ownership the QML engine could delete an object that the application
  // owns.
  if (g_instance) QJSEngine::setObjectOwnership(g_instance, QJSEngine::CppOwnership);
  return g_instance;
}

void ReportScreenState::open() {
  // Closing first destroys any earlier notifier, which also ends its signal connection, so it
  // cannot affect the new opening.
  close();
  if (_parts.newSending) _sending = _parts.newSending();
  if (_sending) {
    connect(_sending.get(), &DiagReportNotifier::stateChanged, this, &ReportScreenState::_follow);
  }
  // Reads the starting state directly, since stateChanged reports only later changes.
  _follow();
}

void ReportScreenState::close() {
  // Must precede _follow(), which resets the id, refusal and state only when there is no sending.
  _sending.reset();
  _comment = QString();
  _expanded = false;
  _follow();
}

void ReportScreenState::back() {
  close();
  if (_parts.go) _parts.go(QStringLiteral("/"));
}

void ReportScreenState::_follow() {
  if (!_sending) {
    _reportId = QString();
    _refusal = std::nullopt;
    _state = Idle;
    return;
  }
  // Id and refusal are copied before the state, so whoever reacts to Sent or Failed already finds
  // the matching details.
  _reportId = _sending->reportId();
  _refusal = _sending->refusal();
  switch (_sending->state()) {
    case DiagReportNotifier::State::idle:
      _state = Idle;
      break;
    case DiagReportNotifier::State::sending:
      _state = Sending;
      break;
    case DiagReportNotifier::State::sent:
      _state = Sent;
      break;
    case DiagReportNotifier::State::failed:
      _state = Failed;
      break;
  }
}

void ReportScreenState::setComment(const QString& text) {
  if (!_fieldEnabled.value()) return;
  // The limit counts UTF-16 units, as the counter does; longer text is cut, not refused.
  _comment = text.left(kMaxComment);
}

void ReportScreenState::toggleDisclosure() {
  _expanded = !_expanded.value();
}

void ReportScreenState::send() {
  if (!_sending) return;
  // Failed is accepted so that the user can retry with the same notifier and the kept comment.
  if (_state.value() != Idle && _state.value() != Failed) return;
  _sending->send(_comment.value());
}

}  // namespace karvo
