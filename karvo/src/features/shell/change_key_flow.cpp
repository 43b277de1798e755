// The change-key flow.
#include "features/shell/change_key_flow.h"

#include <QDebug>
#include <QPointer>
#include <exception>

namespace karvo {

// Takes the flow from confirmation through an asynchronous forget to closed or failed. Starting,
// confirming and closing raise _attempt, so a result belonging to an earlier attempt is dropped.
ChangeKeyFlow::ChangeKeyFlow(QObject* parent) : QObject(parent) {}

void ChangeKeyFlow::start() {
  ++_attempt;
  _step = Confirming;
}

void ChangeKeyFlow::confirm() {
  const Step now = _step.value();
  // Failed allows a retry; a second confirm during Forgetting is ignored.
  if (now != Confirming && now != Failed) return;
  _step = Forgetting;
  _forgetOnce(++_attempt);
}

void ChangeKeyFlow::close() {
  ++_attempt;
  _step = Closed;
}

QCoro::Task<> ChangeKeyFlow::_forgetOnce(int attempt) {
  // The object may be destroyed while the coroutine is suspended, so it is checked through this
  // pointer afterwards.
  QPointer<ChangeKeyFlow> self(this);
  bool failed = false;
  try {
    if (!_forget) throw std::logic_error("no subscription service");
    co_await _forget();
  } catch (const std::exception& e) {
    qDebug().noquote() << "change key: forget failed:" << e.what();
    failed = true;
  } catch (...) {
    qDebug().noquote() << "change key: forget failed";
    failed = true;
  }
  // The flow was closed or restarted meanwhile: end silently.
  if (!self || self->_attempt != attempt) co_return;
  if (failed) {
    self->_step = Failed;
    co_return;
  }
  self->_step = Closed;
  emit self->succeeded();
}

}  // namespace karvo
