// The small device and VPN-setting facts the diagnostic report collects.
#pragma once

#include <QObject>
#include <QProperty>
#include <QString>
#include <QStringList>

namespace karvo {

struct DeviceInfo {
  QString platform;   // the operating system's lower-case name: "macos", "linux"
  QString osVersion;  // the operating system's version text
  QString model;      // empty: desktops report no model
  QString carrier;    // empty: desktops have no carrier

  bool operator==(const DeviceInfo&) const = default;
};

[[nodiscard]] DeviceInfo deviceInfo();

// Applications excluded from the tunnel: none; the desktop tunnel takes every application.
[[nodiscard]] QStringList excludedApps();

// The system's always-on and lockdown VPN settings; desktops have neither.
struct VpnLockdown {
  bool alwaysOn = false;
  bool lockdown = false;

  bool operator==(const VpnLockdown&) const = default;
};

class VpnLockdownNotifier : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool alwaysOn READ alwaysOn NOTIFY changed)
  Q_PROPERTY(bool lockdown READ lockdown NOTIFY changed)

 public:
  using QObject::QObject;

  [[nodiscard]] VpnLockdown value() const { return _value; }
  [[nodiscard]] bool alwaysOn() const { return _value.alwaysOn; }
  [[nodiscard]] bool lockdown() const { return _value.lockdown; }

  // Nothing to ask on the desktop.
  Q_INVOKABLE void refresh() {}
  // Called when the tunnel state changes; leaving connected resets the record to its default.
  Q_INVOKABLE void tunnelConnectedChanged(bool connected);

 signals:
  void changed();

 private:
  VpnLockdown _value;
};

}  // namespace karvo
