// The shared time budget of a catalog fetch.
#include "manifest/fetch_deadline.h"

namespace karvo {

FetchDeadline::FetchDeadline(std::chrono::milliseconds budget, QObject* parent) : QObject(parent) {
  _timer.setSingleShot(true);
  _timer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&_timer, &QTimer::timeout, this, [this] {
    _expired = true;
    emit fired();
  });
  _timer.start(budget);
}

void FetchDeadline::cancel() {
  _timer.stop();
}

}  // namespace karvo
