// The application state QML reads and the operations it calls, gathered in one singleton: the
// preferences the screens show (language, consent, direct route, motion), the start-up phase,
// the server list, the change-key flow, the entry animation and the link waiting for the key
// screen. The owning application wires it to the services; QML never reaches them directly.
#pragma once

#include <QCoroTask>
#include <QObject>
#include <QProperty>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>
#include <functional>

#include "features/servers/server_list.h"
#include "features/shell/change_key_flow.h"
#include "state/entry_state.h"
#include "state/startup_state.h"

class QQmlEngine;
class QJSEngine;

namespace karvo {

class UserPrefsNotifier;

class ShellState : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Shell)
  QML_SINGLETON
  // "en" or "ru" (any other stored value reads as "en").
  Q_PROPERTY(QString language READ language NOTIFY prefsChanged BINDABLE bindableLanguage)
  Q_PROPERTY(bool ruDirect READ ruDirect NOTIFY prefsChanged BINDABLE bindableRuDirect)
  // The helper daemon blocks the internet while the VPN is down (the menu's switch).
  Q_PROPERTY(bool blockOnDrop READ blockOnDrop NOTIFY prefsChanged BINDABLE bindableBlockOnDrop)
  // Animations run; off when the preference or the environment asks for reduced motion.
  Q_PROPERTY(bool motion READ motion NOTIFY prefsChanged BINDABLE bindableMotion)
  // The privacy-policy page, or empty when the build's address is not a valid URL.
  Q_PROPERTY(QUrl privacyUrl READ privacyUrl CONSTANT)
  Q_PROPERTY(int startupPhase READ startupPhase NOTIFY startupPhaseChanged)
  // An import link waiting for the key screen, empty when none.
  Q_PROPERTY(QString pendingImportLink READ pendingImportLink NOTIFY pendingImportChanged)
  // The pending link names only this build's own catalog hosts: the key screen may submit it by
  // itself. Otherwise it waits for the user to press Connect.
  Q_PROPERTY(bool pendingImportTrusted READ pendingImportTrusted NOTIFY pendingImportChanged)
  Q_PROPERTY(karvo::ServerList* servers READ servers CONSTANT)
  Q_PROPERTY(karvo::ChangeKeyFlow* changeKey READ changeKey CONSTANT)
  Q_PROPERTY(karvo::EntryNotifier* entry READ entry CONSTANT)
  Q_PROPERTY(karvo::StartupNotifier* startup READ startup CONSTANT)
  // Development fixtures only: what to open over the screen once it is shown; empty otherwise.
  Q_PROPERTY(QString harnessOverlay READ harnessOverlay CONSTANT)
  // Development fixtures only: the loading floor held at this value; negative otherwise.
  Q_PROPERTY(double harnessLoadingFloor READ harnessLoadingFloor CONSTANT)

 public:
  // Selecting a location: the tunnel controller's operation.
  using SelectLocation = std::function<QCoro::Task<>(QString tag)>;

  ShellState(UserPrefsNotifier& prefs, StartupNotifier& startup, EntryNotifier& entry,
             QObject* parent = nullptr);
  ~ShellState() override;

  static ShellState* create(QQmlEngine* qml, QJSEngine* js);

  void setSelectLocation(SelectLocation select) { _select = std::move(select); }
  // Environment switch KARVO_REDUCE_MOTION=1 (and the fixture) turn motion off.
  void setReducedMotion(bool reduced) { _reducedMotion = reduced; }
  [[nodiscard]] bool reducedMotion() const { return _reducedMotion.value(); }
  // The languages the window can show; a change retranslates it (installed by the application).
  void setLanguageApplier(std::function<void(const QString&)> apply);

  [[nodiscard]] QString language() const { return _language.value(); }
  [[nodiscard]] QBindable<QString> bindableLanguage() { return &_language; }
  [[nodiscard]] bool ruDirect() const { return _ruDirect.value(); }
  [[nodiscard]] QBindable<bool> bindableRuDirect() { return &_ruDirect; }
  [[nodiscard]] bool blockOnDrop() const { return _blockOnDrop.value(); }
  [[nodiscard]] QBindable<bool> bindableBlockOnDrop() { return &_blockOnDrop; }
  [[nodiscard]] bool motion() const { return _motion.value(); }
  [[nodiscard]] QBindable<bool> bindableMotion() { return &_motion; }
  [[nodiscard]] QBindable<bool> bindableConsent() { return &_consent; }
  [[nodiscard]] QUrl privacyUrl() const;
  [[nodiscard]] int startupPhase() const { return static_cast<int>(_startup.phase()); }
  [[nodiscard]] QString pendingImportLink() const { return _pendingLink; }
  [[nodiscard]] bool pendingImportTrusted() const { return _pendingTrusted; }
  [[nodiscard]] ServerList* servers() { return &_servers; }
  [[nodiscard]] ChangeKeyFlow* changeKey() { return &_changeKey; }
  [[nodiscard]] EntryNotifier* entry() { return &_entry; }
  [[nodiscard]] StartupNotifier* startup() { return &_startup; }
  [[nodiscard]] QString harnessOverlay() const { return _harnessOverlay; }
  void setHarnessOverlay(const QString& overlay) { _harnessOverlay = overlay; }
  [[nodiscard]] double harnessLoadingFloor() const { return _harnessLoadingFloor; }
  void setHarnessLoadingFloor(double floor) { _harnessLoadingFloor = floor; }

  // True when every host of the link's manifest address is one of this build's catalog hosts.
  [[nodiscard]] static bool isOwnCatalogLink(const QString& link);

  Q_INVOKABLE void setLanguage(const QString& code);
  Q_INVOKABLE void setRuDirect(bool on);
  Q_INVOKABLE void setBlockOnDrop(bool on);
  Q_INVOKABLE void toggleFavorite(const QString& id);
  Q_INVOKABLE void acceptConsent();
  Q_INVOKABLE void openPrivacyPolicy();
  // Selects "auto" or a location tag; locationSelected() follows when it completes.
  Q_INVOKABLE void selectLocation(const QString& tag);
  // The key screen has taken the pending link.
  Q_INVOKABLE void takePendingImport();
  // Every incoming link: another scheme is ignored; an import link cancels the entry animation,
  // waits for the key screen and asks for "/key" through `go`.
  void openImport(const QString& link, const std::function<void(const QString&)>& go);

 signals:
  void prefsChanged();
  void startupPhaseChanged();
  void pendingImportChanged();
  void locationSelected(const QString& tag);

 private:
  QCoro::Task<> _select_(QString tag);

  UserPrefsNotifier& _prefs;
  StartupNotifier& _startup;
  EntryNotifier& _entry;
  ServerList _servers;
  ChangeKeyFlow _changeKey;
  SelectLocation _select;
  std::function<void(const QString&)> _applyLanguage;
  QProperty<bool> _reducedMotion{false};
  QString _pendingLink;
  QString _harnessOverlay;
  double _harnessLoadingFloor = -1;
  bool _pendingTrusted = false;
  QProperty<bool> _consent;
  Q_OBJECT_BINDABLE_PROPERTY(ShellState, QString, _language, &ShellState::prefsChanged)
  Q_OBJECT_BINDABLE_PROPERTY(ShellState, bool, _ruDirect, &ShellState::prefsChanged)
  Q_OBJECT_BINDABLE_PROPERTY(ShellState, bool, _blockOnDrop, &ShellState::prefsChanged)
  Q_OBJECT_BINDABLE_PROPERTY(ShellState, bool, _motion, &ShellState::prefsChanged)
};

}  // namespace karvo
