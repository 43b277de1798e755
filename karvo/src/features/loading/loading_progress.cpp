// The loading screen's progress.
#include "features/loading/loading_progress.h"

#include <algorithm>
#include <cmath>

namespace karvo {

// Binds progress, percent and dock readiness to the two inputs, floor and phase; percent is
// computed from progress, so the ring and the number follow the same value.
LoadingProgress::LoadingProgress(QObject* parent) : QObject(parent) {
  _progress.setBinding([this] { return progressFor(_floor.value(), _phase.value()); });
  _percent.setBinding([this] { return static_cast<int>(std::floor(_progress.value() * 100.0)); });
  _dockReady.setBinding([this] { return _floor.value() >= 1.0 && _phase.value() >= kReadyPhase; });
}

double LoadingProgress::progressFor(double floor, int phase) {
  const double clampedFloor = std::clamp(floor, 0.0, 1.0);
  if (clampedFloor >= 1.0 && phase >= kReadyPhase) return 1.0;
  const double byPhase = std::clamp(phase, 0, kReadyPhase) / static_cast<double>(kReadyPhase);
  // A finished floor at phase 2 gives max(1.0, 0.5) = 1.0, held at 0.99 until phase 4.
  return std::min(std::max(clampedFloor, byPhase), 0.99);
}

}  // namespace karvo
