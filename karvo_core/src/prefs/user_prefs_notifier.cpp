// User preference operations: set in memory first, then a write whose failure is only logged.
#include "prefs/user_prefs_notifier.h"

#include <QDebug>
#include <stdexcept>

namespace karvo {

UserPrefs readInitialUserPrefs(PrefsStore& store) {
  try {
    return UserPrefs::fromJson(store.read());
  } catch (const std::exception& error) {
    qDebug().noquote() << QStringLiteral("prefs: read failed: ") + QString::fromUtf8(error.what());
    return {};
  }
}

UserPrefsNotifier::UserPrefsNotifier(UserPrefs initial, std::shared_ptr<PrefsStore> store,
                                     QObject* parent)
    : QObject(parent), _store(std::move(store)) {
  if (!_store) throw std::logic_error("prefsStoreProvider was not supplied at start-up");
  _value.setValue(std::move(initial));
}

void UserPrefsNotifier::setLanguage(const QString& code) {
  _apply(value().copyWith({.language = code.toStdString()}));
}

void UserPrefsNotifier::setLocation(const QString& tag) {
  _apply(value().copyWith({.location = tag.toStdString()}));
}

void UserPrefsNotifier::toggleFavorite(const QString& id) {
  _apply(value().toggleFavorite(id.toStdString()));
}

void UserPrefsNotifier::setRuDirect(bool on) {
  _apply(value().copyWith({.ruDirect = on}));
}

void UserPrefsNotifier::setBlockOnDrop(bool on) {
  _apply(value().copyWith({.blockOnDrop = on}));
}

void UserPrefsNotifier::acceptDataConsent() {
  _apply(value().copyWith({.dataConsent = true}));
}

void UserPrefsNotifier::_apply(UserPrefs next) {
  _value.setValue(next);
  try {
    _store->write(next.toJson());
  } catch (const std::exception& error) {
    // The change stays in memory for this run; the next start reads what was stored before.
    qDebug().noquote() << QStringLiteral("prefs: write failed: ") + QString::fromUtf8(error.what());
  }
}

}  // namespace karvo
