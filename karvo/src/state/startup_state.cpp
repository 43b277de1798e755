// The start-up sequence.
#include "state/startup_state.h"

#include <QDebug>
#include <QTimer>
#include <exception>
#include <memory>

#include <qcoro/qcorosignal.h>

namespace karvo {

namespace {

// Reports the end of a task that may outlive the one waiting for it.
class Completion : public QObject {
  Q_OBJECT
 public:
  bool done = false;
 signals:
  void finished();
};

QCoro::Task<> runToEnd(QCoro::Task<> task, std::shared_ptr<Completion> completion) {
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    qDebug().noquote() << "startup: refresh failed:" << e.what();
  } catch (...) {
    qDebug().noquote() << "startup: refresh failed";
  }
  completion->done = true;
  emit completion->finished();
}

}  // namespace

StartupNotifier::StartupNotifier(QObject* parent) : QObject(parent) {}

void StartupNotifier::advanceTo(Phase phase) {
  if (phase > _phase.value()) _phase = phase;
}

QCoro::Task<> StartupNotifier::run(StartupServices services) {
  if (_started || phase() == Ready) co_return;
  _started = true;
  try {
    co_await _steps(services);
  } catch (const std::exception& e) {
    qDebug().noquote() << "startup: " + QString::fromUtf8(e.what());
  } catch (...) {
    qDebug().noquote() << "startup: unknown error";
  }
  advanceTo(Ready);
}

QCoro::Task<> StartupNotifier::_steps(const StartupServices& services) {
  advanceTo(Cache);
  advanceTo(Manifest);

  if (services.subscriptionEmpty && !services.subscriptionEmpty() && services.refresh) {
    // The refresh goes on in the background when the wait runs out.
    auto completion = std::make_shared<Completion>();
    runToEnd(services.refresh(), completion);
    if (!completion->done) {
      co_await qCoro(completion.get(), &Completion::finished, services.refreshWait);
    }
  }

  advanceTo(Engine);
  if (services.probeEngine) {
    try {
      co_await services.probeEngine();
    } catch (...) {
      // A failed probe leaves the engine to be started on demand.
    }
  }

  if (services.takeReconnectMarker && services.takeReconnectMarker() && services.connectTunnel) {
    co_await services.connectTunnel();
  }
}

}  // namespace karvo

#include "startup_state.moc"
