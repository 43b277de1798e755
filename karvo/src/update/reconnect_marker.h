// The mark an update leaves for the next start: the tunnel ran when the old version ended, so the
// new version connects once at start-up. One boolean in the preference storage, read and removed
// in one step so that it acts only once.
#pragma once

#include <QString>
#include <memory>

class QSettings;

namespace karvo {

inline constexpr const char* kReconnectMarkerKey = "karvo.reconnect_after_update";

class ReconnectMarker {
 public:
  // The app's preference storage.
  ReconnectMarker();
  // An INI file at the given path (tests).
  explicit ReconnectMarker(const QString& iniFile);
  ~ReconnectMarker();

  // Stores true and flushes it to disk: the process ends right after.
  void set();
  // The stored value (missing: false); a true value is removed.
  [[nodiscard]] bool take();

 private:
  std::unique_ptr<QSettings> _settings;
};

}  // namespace karvo
