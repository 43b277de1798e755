// Where the preference document lives: one text under the key "karvo.prefs.v1" of the platform's
// preference storage (QSettings: a plist on macOS, an INI file under ~/.config on Linux).
#pragma once

#include <QString>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

class QSettings;

namespace karvo {

inline constexpr const char* kUserPrefsKey = "karvo.prefs.v1";

// The preference storage could not be read or written. what() is "prefs store: " + operation +
// " failed (" + the storage's status + ")".
class PrefsStoreException : public std::runtime_error {
 public:
  PrefsStoreException(const std::string& operation, const std::string& status)
      : std::runtime_error("prefs store: " + operation + " failed (" + status + ")") {}
};

class PrefsStore {
 public:
  virtual ~PrefsStore() = default;

  // The stored document text, or none. Throws PrefsStoreException when the storage is unreadable.
  virtual std::optional<std::string> read() = 0;
  // Replaces the stored text and flushes it. Throws PrefsStoreException when it is not written.
  virtual void write(const std::string& text) = 0;
};

// The app's preference storage, shared by everything that keeps a preference: native format,
// user scope, named after the app's bundle identifier.
[[nodiscard]] std::unique_ptr<QSettings> openAppPreferences();

// PrefsStore over QSettings.
class SharedPreferencesPrefsStore final : public PrefsStore {
 public:
  // The app's preference storage.
  SharedPreferencesPrefsStore();
  // An INI file at the given path (tests, or a profile kept elsewhere).
  explicit SharedPreferencesPrefsStore(const QString& iniFile);
  ~SharedPreferencesPrefsStore() override;

  std::optional<std::string> read() override;
  void write(const std::string& text) override;

 private:
  std::unique_ptr<QSettings> _settings;
};

}  // namespace karvo
