// The reconnect-after-update mark in the preference storage.
#include "update/reconnect_marker.h"

#include <QSettings>

#include "prefs/prefs_store.h"

namespace karvo {

// Carries one boolean from a process that is ending to the next one through QSettings, with a sync
// around each access.
ReconnectMarker::ReconnectMarker() : _settings(openAppPreferences()) {}

ReconnectMarker::ReconnectMarker(const QString& iniFile)
    : _settings(std::make_unique<QSettings>(iniFile, QSettings::IniFormat)) {}

ReconnectMarker::~ReconnectMarker() = default;

void ReconnectMarker::set() {
  _settings->setValue(QString::fromLatin1(kReconnectMarkerKey), true);
  _settings->sync();
}

bool ReconnectMarker::take() {
  _settings->sync();
  const QString key = QString::fromLatin1(kReconnectMarkerKey);
  const bool value = _settings->value(key, false).toBool();
  if (value) {
    _settings->remove(key);
    // Flushed at once, so a crash later in this start cannot cause a second reconnect.
    _settings->sync();
  }
  return value;
}

}  // namespace karvo
