// Which location the automatic choice currently uses: while the tunnel is connected, the core is
// asked which exit its "auto" group selected, and the first location listing that exit is shown.
// Asked again after 3 s while unknown, after 30 s once known.
#pragma once

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QProperty>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "async/scheduler.h"
#include "state/tunnel_controller.h"
#include "supervision/catalog_access.h"

namespace karvo {

// The leaf exit a group has selected, or none.
using CurrentExitFn = std::function<QCoro::Task<std::optional<std::string>>(std::string)>;

class AutoExitLocation : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::seconds kUnknownRecheck{3};
  static constexpr std::chrono::seconds kKnownRecheck{30};

  // `catalog.snapshot` is read on each computation; call recompute() when it changes.
  AutoExitLocation(TunnelController& controller, supervision::CatalogAccess catalog,
                   CurrentExitFn currentExit, Scheduler& scheduler, QObject* parent = nullptr);
  ~AutoExitLocation() override;

  // The id of the location, empty when none.
  [[nodiscard]] QString value() const { return _value.value(); }
  [[nodiscard]] QBindable<QString> bindableValue() { return &_value; }

  // Computes the value again now (a pending re-check is dropped).
  void recompute();

 signals:
  void valueChanged();

 private:
  QCoro::Task<> _compute(uint64_t round);

  TunnelController* _controller;
  supervision::CatalogAccess _catalog;
  CurrentExitFn _currentExit;
  Scheduler* _scheduler;
  uint64_t _round = 0;
  std::optional<uint64_t> _timer;
  QPropertyNotifier _stateNotifier;
  Q_OBJECT_BINDABLE_PROPERTY(AutoExitLocation, QString, _value, &AutoExitLocation::valueChanged)
};

}  // namespace karvo
