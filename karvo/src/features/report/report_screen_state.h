// The report screen's view state: the comment with its counter, the disclosure, and one sending
// through a DiagReportNotifier made when the screen opens and dropped when it closes, so that
// neither the comment nor the outcome outlives the screen. The failure text for a network
// refusal follows the network monitor. QML binds to it and calls it; the application owns it.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QProperty>
#include <QString>
#include <functional>
#include <memory>

#include "state/diag_report_notifier.h"

class QQmlEngine;
class QJSEngine;

namespace karvo {

struct ReportParts {
  QBindable<QString> language;
  // The network monitor's onlineNow.
  QBindable<bool> online;
  // A fresh sending for one opening of the screen.
  std::function<std::unique_ptr<DiagReportNotifier>()> newSending;
  // Leaves the screen for a path (the router's go).
  std::function<void(const QString&)> go;
};

class ReportScreenState : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(ReportScreen)
  QML_SINGLETON

 public:
  enum State { Idle, Sending, Sent, Failed };
  Q_ENUM(State)
  static constexpr int kMaxComment = 1000;

 private:
  Q_PROPERTY(QString comment READ comment NOTIFY changed BINDABLE bindableComment)
  // "n / 1000".
  Q_PROPERTY(QString counter READ counter NOTIFY changed BINDABLE bindableCounter)
  Q_PROPERTY(bool expanded READ expanded NOTIFY changed BINDABLE bindableExpanded)
  Q_PROPERTY(State state READ state NOTIFY changed BINDABLE bindableState)
  // The sent or failure note; empty in idle and sending.
  Q_PROPERTY(QString note READ note NOTIFY changed BINDABLE bindableNote)
  Q_PROPERTY(bool fieldEnabled READ fieldEnabled NOTIFY changed BINDABLE bindableFieldEnabled)
  Q_PROPERTY(int maxComment READ maxComment CONSTANT)

 public:
  explicit ReportScreenState(ReportParts parts, QObject* parent = nullptr);
  ~ReportScreenState() override;

  // The instance QML gets: the application's (the latest made); null before there is one.
  static ReportScreenState* create(QQmlEngine* qml, QJSEngine* js);

  // The screen opened: a fresh sending, an empty comment, the disclosure closed.
  Q_INVOKABLE void open();
  // The screen closed: the sending and the comment are dropped.
  Q_INVOKABLE void close();
  // Back: closes and goes home (the screen has no route of its own to return to).
  Q_INVOKABLE void back();
  Q_INVOKABLE void setComment(const QString& text);
  Q_INVOKABLE void toggleDisclosure();
  Q_INVOKABLE void send();

  [[nodiscard]] QString comment() const { return _comment.value(); }
  [[nodiscard]] QBindable<QString> bindableComment() { return &_comment; }
  [[nodiscard]] QString counter() const { return _counter.value(); }
  [[nodiscard]] QBindable<QString> bindableCounter() { return &_counter; }
  [[nodiscard]] bool expanded() const { return _expanded.value(); }
  [[nodiscard]] QBindable<bool> bindableExpanded() { return &_expanded; }
  [[nodiscard]] State state() const { return _state.value(); }
  [[nodiscard]] QBindable<State> bindableState() { return &_state; }
  [[nodiscard]] QString note() const { return _note.value(); }
  [[nodiscard]] QBindable<QString> bindableNote() { return &_note; }
  [[nodiscard]] bool fieldEnabled() const { return _fieldEnabled.value(); }
  [[nodiscard]] QBindable<bool> bindableFieldEnabled() { return &_fieldEnabled; }
  [[nodiscard]] int maxComment() const { return kMaxComment; }
  // The sending of this opening; null while closed.
  [[nodiscard]] DiagReportNotifier* sending() const { return _sending.get(); }

 signals:
  void changed();

 private:
  void _follow();

  ReportParts _parts;
  std::unique_ptr<DiagReportNotifier> _sending;
  // Mirrors of the sending's signal-only state.
  QProperty<std::optional<DiagRefusal>> _refusal;
  QProperty<QString> _reportId;

  Q_OBJECT_BINDABLE_PROPERTY(ReportScreenState, QString, _comment, &ReportScreenState::changed)
  Q_OBJECT_BINDABLE_PROPERTY(ReportScreenState, QString, _counter, &ReportScreenState::changed)
  Q_OBJECT_BINDABLE_PROPERTY(ReportScreenState, bool, _expanded, &ReportScreenState::changed)
  Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(ReportScreenState, State, _state, Idle,
                                       &ReportScreenState::changed)
  Q_OBJECT_BINDABLE_PROPERTY(ReportScreenState, QString, _note, &ReportScreenState::changed)
  Q_OBJECT_BINDABLE_PROPERTY(ReportScreenState, bool, _fieldEnabled, &ReportScreenState::changed)
};

}  // namespace karvo
