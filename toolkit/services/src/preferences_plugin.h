// The preferences store: the user's non-secret settings as typed values under string keys.
//
// Channel "karvo/preferences" (method channel); arguments are a map:
//   "getAll"         no arguments → map of every key to its value, each with the type it was
//                    set with (an integer stays an integer)
//   "setBool"        {"key", "value": bool}            → null
//   "setInt"         {"key", "value": integer}         → null
//   "setDouble"      {"key", "value": floating point}  → null
//   "setString"      {"key", "value": string}          → null
//   "setStringList"  {"key", "value": list of strings} → null
//   "remove"         {"key"}                           → null (also for a missing key)
//   "clear"          no arguments                      → null
// Errors (details null): ("bad_args", …) for a key that is missing, empty, longer than
// kMaxPreferenceKeyBytes or holds "/", "\" or a control character, or a value of the wrong type;
// ("failed", "preferences could not be saved") when the file cannot be written.
//
// Every change is written to the file before it is answered. In the file each value is a text
// with its type in front ("int:5", "double:0.5", "bool:true", "string:…", "list:[…]" with the
// list as JSON), because an INI file on its own would give every value back as text.
#pragma once

#include <QSettings>
#include <QString>
#include <memory>

#include "method_channel.h"
#include "plugin_registry.h"

namespace karvo::toolkit::services {

inline constexpr char kPreferencesChannel[] = "karvo/preferences";
inline constexpr qsizetype kMaxPreferenceKeyBytes = 256;

// <generic config location>/<app bundle identifier>/preferences.ini
[[nodiscard]] QString defaultPreferencesFile();

class PreferencesPlugin : public Plugin {
 public:
  explicit PreferencesPlugin(const QString& file = defaultPreferencesFile());
  ~PreferencesPlugin() override;

  [[nodiscard]] std::string name() const override { return "PreferencesPlugin"; }
  void registerWith(BinaryMessenger& platform) override;

 private:
  void _handle(const MethodCall& call, const MethodResultSink& result);

  std::unique_ptr<QSettings> settings_;
  BinaryMessenger* platform_ = nullptr;
};

}  // namespace karvo::toolkit::services
