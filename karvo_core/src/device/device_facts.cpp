// Device facts from QSysInfo.
#include "device/device_facts.h"

#include <QSysInfo>

namespace karvo {

DeviceInfo deviceInfo() {
#ifdef Q_OS_MACOS
  // kernelType() would give "darwin" here, so the name is fixed.
  const QString platform = QStringLiteral("macos");
#else
  const QString platform = QSysInfo::kernelType().toLower();
#endif
  return DeviceInfo{platform, QSysInfo::productVersion(), QString(), QString()};
}

QStringList excludedApps() {
  return {};
}

void VpnLockdownNotifier::tunnelConnectedChanged(bool connected) {
  // A record already at its default returns early, so changed() fires only after a reset that
  // altered something.
  if (connected || _value == VpnLockdown{}) return;
  _value = VpnLockdown{};
  emit changed();
}

}  // namespace karvo
