// The observable holder of the current UserPrefs: each named operation makes the new value
// current at once and then writes it to the PrefsStore. A failed write is only logged; the value
// in memory keeps the change for the rest of the run.
#pragma once

#include <QObject>
#include <QProperty>
#include <QString>
#include <memory>

#include "prefs/prefs_store.h"
#include "prefs/user_prefs.h"

namespace karvo {

// The value the notifier starts from: the stored document, or the defaults when the storage
// cannot be read (logged to the debug output as "prefs: read failed: " + the error).
[[nodiscard]] UserPrefs readInitialUserPrefs(PrefsStore& store);

class UserPrefsNotifier : public QObject {
  Q_OBJECT
  Q_PROPERTY(karvo::UserPrefs value READ value NOTIFY valueChanged BINDABLE bindableValue)

 public:
  // store must be supplied; a null store throws std::logic_error naming "prefsStoreProvider".
  UserPrefsNotifier(UserPrefs initial, std::shared_ptr<PrefsStore> store,
                    QObject* parent = nullptr);

  [[nodiscard]] UserPrefs value() const { return _value.value(); }
  [[nodiscard]] QBindable<UserPrefs> bindableValue() { return &_value; }

  // No validation: any language text is kept and stored (it reads back as "en").
  Q_INVOKABLE void setLanguage(const QString& code);
  Q_INVOKABLE void setLocation(const QString& tag);
  Q_INVOKABLE void toggleFavorite(const QString& id);
  Q_INVOKABLE void setRuDirect(bool on);
  Q_INVOKABLE void setBlockOnDrop(bool on);
  Q_INVOKABLE void acceptDataConsent();

 signals:
  void valueChanged();

 private:
  void _apply(UserPrefs next);

  std::shared_ptr<PrefsStore> _store;
  Q_OBJECT_BINDABLE_PROPERTY(UserPrefsNotifier, UserPrefs, _value, &UserPrefsNotifier::valueChanged)
};

}  // namespace karvo
