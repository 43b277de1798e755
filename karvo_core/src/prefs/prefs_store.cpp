// The preference document in QSettings. QSettings caches and writes lazily; every call syncs so
// that a failure shows at the call that caused it.
#include "prefs/prefs_store.h"

#include <karvo_build_settings.h>

#include <QSettings>

namespace karvo {

namespace {

std::string statusName(QSettings::Status status) {
  switch (status) {
    case QSettings::NoError:
      return "NoError";
    case QSettings::AccessError:
      return "AccessError";
    case QSettings::FormatError:
      return "FormatError";
  }
  return "status " + std::to_string(static_cast<int>(status));
}

}  // namespace

std::unique_ptr<QSettings> openAppPreferences() {
  const auto& id = settings::appBundleIdentifier;
  return std::make_unique<QSettings>(
      QSettings::NativeFormat, QSettings::UserScope,
      QString::fromUtf8(id.data(), static_cast<qsizetype>(id.size())));
}

SharedPreferencesPrefsStore::SharedPreferencesPrefsStore() : _settings(openAppPreferences()) {}

SharedPreferencesPrefsStore::SharedPreferencesPrefsStore(const QString& iniFile)
    : _settings(std::make_unique<QSettings>(iniFile, QSettings::IniFormat)) {}

SharedPreferencesPrefsStore::~SharedPreferencesPrefsStore() = default;

std::optional<std::string> SharedPreferencesPrefsStore::read() {
  _settings->sync();
  if (_settings->status() != QSettings::NoError) {
    throw PrefsStoreException("read", statusName(_settings->status()));
  }
  const QVariant value = _settings->value(QString::fromLatin1(kUserPrefsKey));
  // Anything but a text under the key (written by something else) counts as no document.
  if (!value.isValid() || value.typeId() != QMetaType::QString) return std::nullopt;
  return value.toString().toStdString();
}

void SharedPreferencesPrefsStore::write(const std::string& text) {
  _settings->setValue(QString::fromLatin1(kUserPrefsKey), QString::fromStdString(text));
  _settings->sync();
  if (_settings->status() != QSettings::NoError) {
    throw PrefsStoreException("write", statusName(_settings->status()));
  }
}

}  // namespace karvo
