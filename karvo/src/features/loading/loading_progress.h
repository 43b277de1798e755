// The loading screen's view state: the progress shown on the ring from the floor animation (0 to
// 1 over 1200 ms, driven by the screen) and the start-up phase, and when the ball may dock.
#pragma once

#include <QObject>
#include <QProperty>
#include <QtQml/qqmlregistration.h>

namespace karvo {

class LoadingProgress : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The start-up phase's position (0 prefs … 4 ready); the screen binds it.
  Q_PROPERTY(int phase READ phase WRITE setPhase NOTIFY changed BINDABLE bindablePhase)
  // The floor animation's value, 0 to 1; the screen animates it.
  Q_PROPERTY(double floor READ floor WRITE setFloor NOTIFY changed BINDABLE bindableFloor)
  // 0 to 1: the larger of the floor and phase / 4, at most 0.99 until the floor has finished and
  // start-up is ready, then exactly 1.
  Q_PROPERTY(double progress READ progress NOTIFY changed BINDABLE bindableProgress)
  // ⌊progress × 100⌋.
  Q_PROPERTY(int percent READ percent NOTIFY changed BINDABLE bindablePercent)
  // Start-up is ready and the floor has finished: the ball docks.
  Q_PROPERTY(bool dockReady READ dockReady NOTIFY changed BINDABLE bindableDockReady)
  // The screen's timings in milliseconds: floor, docking, pause after docking, fade-out.
  Q_PROPERTY(int floorMs MEMBER kFloorMs CONSTANT)
  Q_PROPERTY(int dockMs MEMBER kDockMs CONSTANT)
  Q_PROPERTY(int pauseMs MEMBER kPauseMs CONSTANT)
  Q_PROPERTY(int fadeMs MEMBER kFadeMs CONSTANT)

 public:
  static constexpr int kFloorMs = 1200;
  static constexpr int kDockMs = 650;
  static constexpr int kPauseMs = 250;
  static constexpr int kFadeMs = 320;
  static constexpr int kReadyPhase = 4;

  explicit LoadingProgress(QObject* parent = nullptr);

  // The progress for a floor value and a phase position (0 prefs … 4 ready).
  [[nodiscard]] static double progressFor(double floor, int phase);

  [[nodiscard]] int phase() const { return _phase.value(); }
  void setPhase(int value) { _phase = value; }
  [[nodiscard]] QBindable<int> bindablePhase() { return &_phase; }

  [[nodiscard]] double floor() const { return _floor.value(); }
  void setFloor(double value) { _floor = value; }
  [[nodiscard]] QBindable<double> bindableFloor() { return &_floor; }
  [[nodiscard]] double progress() const { return _progress.value(); }
  [[nodiscard]] QBindable<double> bindableProgress() { return &_progress; }
  [[nodiscard]] int percent() const { return _percent.value(); }
  [[nodiscard]] QBindable<int> bindablePercent() { return &_percent; }
  [[nodiscard]] bool dockReady() const { return _dockReady.value(); }
  [[nodiscard]] QBindable<bool> bindableDockReady() { return &_dockReady; }

 signals:
  void changed();

 private:
  Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(LoadingProgress, int, _phase, 0, &LoadingProgress::changed)
  Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(LoadingProgress, double, _floor, 0.0,
                                       &LoadingProgress::changed)
  Q_OBJECT_BINDABLE_PROPERTY(LoadingProgress, double, _progress, &LoadingProgress::changed)
  Q_OBJECT_BINDABLE_PROPERTY(LoadingProgress, int, _percent, &LoadingProgress::changed)
  Q_OBJECT_BINDABLE_PROPERTY(LoadingProgress, bool, _dockReady, &LoadingProgress::changed)
};

}  // namespace karvo
