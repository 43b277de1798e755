// The start-up sequence that runs while the first screen is visible: prefs → cache → manifest →
// engine → ready, moving only forward and always ending in ready. Services that have not been
// built into this application yet are left empty and their steps are skipped, never imitated.
#pragma once

#include <QCoroTask>
#include <QObject>
#include <QProperty>
#include <QtQml/qqmlregistration.h>
#include <chrono>
#include <functional>

namespace karvo {

// What the sequence needs from the rest of the application.
struct StartupServices {
  // Whether the subscription's current phase is `empty` (no refresh is waited for then).
  std::function<bool()> subscriptionEmpty;
  // Starts the subscription refresh; the sequence waits for it at most `refreshWait`.
  std::function<QCoro::Task<>()> refresh;
  // The proxy engine's probe; its failure is ignored. Empty while no engine is linked in.
  std::function<QCoro::Task<>()> probeEngine;
  // Takes (reads and clears) the reconnect marker an update left. Empty without an updater.
  std::function<bool()> takeReconnectMarker;
  // Asks the tunnel controller to connect. Empty without a tunnel controller.
  std::function<QCoro::Task<>()> connectTunnel;
  std::chrono::milliseconds refreshWait = std::chrono::seconds(8);
};

class StartupNotifier : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the application at start-up")
  // The current phase; only ever moves forward.
  Q_PROPERTY(Phase phase READ phase NOTIFY phaseChanged BINDABLE bindablePhase)

 public:
  enum Phase { Prefs = 0, Cache, Manifest, Engine, Ready };
  Q_ENUM(Phase)

  explicit StartupNotifier(QObject* parent = nullptr);

  [[nodiscard]] Phase phase() const { return _phase.value(); }
  [[nodiscard]] QBindable<Phase> bindablePhase() { return &_phase; }

  // Sets the phase when it is later than the current one (fixtures and the sequence).
  void advanceTo(Phase phase);

  // Runs the sequence once; does nothing when the phase is already Ready or a run has begun.
  // Errors are printed as "startup: " + the error; the phase ends in Ready regardless.
  QCoro::Task<> run(StartupServices services);

 signals:
  void phaseChanged();

 private:
  QCoro::Task<> _steps(const StartupServices& services);

  bool _started = false;
  Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(StartupNotifier, Phase, _phase, Prefs,
                                       &StartupNotifier::phaseChanged)
};

}  // namespace karvo
