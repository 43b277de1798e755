// The state of one report sending, for the report screen: idle, sending, sent with the service's
// report id, or failed with the refusal. Lives only while the screen is shown; a result that
// arrives after the screen was left is dropped.
#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <string>

#include "diag/diag_client.h"
#include "diag/diag_report.h"

namespace karvo {

class DiagReportNotifier : public QObject {
  Q_OBJECT
  // "idle", "sending", "sent" or "failed".
  Q_PROPERTY(QString state READ stateName NOTIFY stateChanged)
  // The service's report id while sent (possibly empty).
  Q_PROPERTY(QString reportId READ reportId NOTIFY stateChanged)
  // The refusal's name while failed ("network", "unknownKey", ...).
  Q_PROPERTY(QString refusal READ refusalName NOTIFY stateChanged)

 public:
  enum class State { idle, sending, sent, failed };

  struct Steps {
    // The stored manifest URL, none without a subscription.
    std::function<QCoro::Task<std::optional<QString>>()> readManifestUrl;
    std::function<QCoro::Task<DiagReport>(QString comment, QString url)> collect;
    std::function<QCoro::Task<DiagResult>(QString url, std::string body)> send;
  };

  explicit DiagReportNotifier(Steps steps, QObject* parent = nullptr);

  // Does nothing while a sending runs. Otherwise collects, encodes and sends the report; any
  // failure on the way ends as `unavailable`, written to the debug log.
  Q_INVOKABLE void send(const QString& comment);

  [[nodiscard]] State state() const noexcept { return _state; }
  [[nodiscard]] QString stateName() const;
  [[nodiscard]] QString reportId() const { return _reportId; }
  [[nodiscard]] std::optional<DiagRefusal> refusal() const noexcept { return _refusal; }
  [[nodiscard]] QString refusalName() const;

 signals:
  void stateChanged();

 private:
  void _set(State state, QString reportId = {}, std::optional<DiagRefusal> refusal = {});
  void _finish(const DiagResult& result);

  Steps _steps;
  State _state = State::idle;
  QString _reportId;
  std::optional<DiagRefusal> _refusal;
};

}  // namespace karvo
