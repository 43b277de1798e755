// The change-key flow of the menu: confirm, forget the subscription, and on a storage failure
// offer to try again as often as the user wants. The dialogs follow `step`; a success is reported
// once through succeeded(). Closing the menu abandons the flow: a forget still running then ends
// silently.
#pragma once

#include <QCoroTask>
#include <QObject>
#include <QProperty>
#include <QtQml/qqmlregistration.h>
#include <functional>

namespace karvo {

class ChangeKeyFlow : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("part of the application state")
  Q_PROPERTY(Step step READ step NOTIFY stepChanged BINDABLE bindableStep)

 public:
  enum Step { Closed, Confirming, Forgetting, Failed };
  Q_ENUM(Step)

  using Forget = std::function<QCoro::Task<>()>;

  explicit ChangeKeyFlow(QObject* parent = nullptr);
  void setForget(Forget forget) { _forget = std::move(forget); }

  [[nodiscard]] Step step() const { return _step.value(); }
  [[nodiscard]] QBindable<Step> bindableStep() { return &_step; }

  // Shows the confirmation.
  Q_INVOKABLE void start();
  // "Change key" in the confirmation, or "Try again" after a failure: forgets the subscription.
  Q_INVOKABLE void confirm();
  // Any other answer, or the menu closing: the flow ends.
  Q_INVOKABLE void close();

 signals:
  void stepChanged();
  // The subscription was forgotten while the flow was still open.
  void succeeded();

 private:
  QCoro::Task<> _forgetOnce(int attempt);

  Forget _forget;
  int _attempt = 0;
  Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(ChangeKeyFlow, Step, _step, Closed,
                                       &ChangeKeyFlow::stepChanged)
};

}  // namespace karvo
