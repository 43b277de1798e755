// One report sending: guard, collect, encode, send, and a result only while the screen exists.
#include "state/diag_report_notifier.h"

#include <QDebug>
#include <QPointer>
#include <exception>

namespace karvo {
namespace {

// Runs detached from the notifier: it holds its own copy of the steps and a guarded pointer, so
// that leaving the screen mid-way drops the result instead of touching a destroyed object.
QCoro::Task<> runSending(QPointer<DiagReportNotifier> self, DiagReportNotifier::Steps steps,
                         QString comment,
                         std::function<void(DiagReportNotifier&, const DiagResult&)> finish) {
  // Each path below, the catch blocks included, fills this in, which is what makes the dereference
  // at the end valid.
  std::optional<DiagResult> result;
  try {
    const std::optional<QString> url = co_await steps.readManifestUrl();
    if (!url) {
      // Without a stored URL nothing is collected or sent; the sending ends as refused.
      result = DiagRefused{DiagRefusal::unknownKey, std::nullopt, std::nullopt};
    } else {
      DiagReport report = co_await steps.collect(comment, *url);
      result = co_await steps.send(*url, encodeDiagReport(std::move(report)));
    }
  } catch (const std::exception& e) {
    qDebug().noquote() << "diag report: " + QString::fromUtf8(e.what());
    result = DiagRefused{DiagRefusal::unavailable, std::nullopt, std::nullopt};
  } catch (...) {
    qDebug().noquote() << "diag report: unknown failure";
    result = DiagRefused{DiagRefusal::unavailable, std::nullopt, std::nullopt};
  }
  // Checked after the last wait, since the notifier can be destroyed during any of them; the
  // guarded pointer is null by then.
  if (self) finish(*self, *result);
}

}  // namespace

DiagReportNotifier::DiagReportNotifier(Steps steps, QObject* parent)
    : QObject(parent), _steps(std::move(steps)) {}

void DiagReportNotifier::send(const QString& comment) {
  if (_state == State::sending) return;
  // Must come before the coroutine starts. QCoro tasks run at once up to their first suspension,
  // so steps that finish without waiting call _finish inside runSending, and setting this state
  // afterwards would overwrite their result.
  _set(State::sending);
  // The task object is dropped when send returns, but the coroutine runs on. The callback is made
  // here because runSending is a free function and cannot reach the private _finish itself.
  QCoro::Task<> running = runSending(
      QPointer<DiagReportNotifier>(this), _steps, comment,
      [](DiagReportNotifier& notifier, const DiagResult& result) { notifier._finish(result); });
}

void DiagReportNotifier::_finish(const DiagResult& result) {
  if (const auto* sent = std::get_if<DiagSent>(&result)) {
    _set(State::sent, QString::fromStdString(sent->reportId));
  } else {
    // Only the refusal itself is kept; the other fields of DiagRefused are not shown by this
    // class.
    _set(State::failed, {}, std::get<DiagRefused>(result).refusal);
  }
}

// Replaces all three fields each time, so the default arguments clear the id or refusal of an
// earlier sending. The one signal comes last because the three properties share it.
void DiagReportNotifier::_set(State state, QString reportId, std::optional<DiagRefusal> refusal) {
  _state = state;
  _reportId = std::move(reportId);
  _refusal = refusal;
  emit stateChanged();
}

QString DiagReportNotifier::stateName() const {
  switch (_state) {
    case State::idle:
      return QStringLiteral("idle");
    case State::sending:
      return QStringLiteral("sending");
    case State::sent:
      return QStringLiteral("sent");
    case State::failed:
      return QStringLiteral("failed");
  }
  // Reached only by a value outside the enum; without a default label the compiler can warn when a
  // new state has no case.
  return {};
}

QString DiagReportNotifier::refusalName() const {
  if (!_refusal) return {};
  const std::string_view name = diagRefusalName(*_refusal);
  // The size is passed because a string_view need not end in a null character.
  return QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
}

}  // namespace karvo
