// The key screen's view state: the field, the check of the entered key through the subscription
// provider, the error it maps the outcome to, the replacing note with "Keep current key", the
// main button's label and the hand-over of the accepted key to the entry animation. A counter of
// attempts drops the outcome of any check that an edit, a newer submit or an adopted link has
// overtaken. QML binds to it and calls it; the application owns the instance.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QProperty>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>

#include "subscription/subscription_provider.h"

class QQmlEngine;
class QJSEngine;

namespace karvo {

class EntryNotifier;
class ShellState;

// What the key screen stands on; pointers outlive the state.
struct KeyParts {
  QBindable<QString> language;
  // The subscription's phase name ("empty", "ready", "storageFailure", ...).
  QBindable<QString> subscriptionPhase;
  // The manifest URLs for a typed key or link; empty when the text is neither.
  std::function<QStringList(const QString&)> urlsForKey;
  // The provider's importManifestUrls.
  std::function<QCoro::Task<ImportOutcome>(QStringList)> import;
  // The waiting import link (ShellState); null leaves links out.
  ShellState* shell = nullptr;
  EntryNotifier* entry = nullptr;
  // Leaves the screen for a path (the router's go).
  std::function<void(const QString&)> go;
  QString supportHandle;
  // Opens an address in the system's browser or messenger.
  std::function<void(const QUrl&)> openUrl;
  QUrl supportChatUrl;
  QUrl termsUrl;
};

class KeyScreenState : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(KeyScreen)
  QML_SINGLETON

 public:
  enum Phase { Idle, Checking, Accepted };
  Q_ENUM(Phase)
  enum Error { NoError, Empty, Invalid, Service, Limit };
  Q_ENUM(Error)

  // The most characters the field takes.
  static constexpr int kMaxLength = 8192;

  // The error a refused import maps to; NoError for an inactive subscription without a manifest
  // (the home screen explains that one).
  [[nodiscard]] static Error refusalError(const SubscriptionSnapshot& snapshot);

 private:
  Q_PROPERTY(Phase phase READ phase NOTIFY changed BINDABLE bindablePhase)
  Q_PROPERTY(Error error READ error NOTIFY changed BINDABLE bindableError)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed BINDABLE bindableErrorText)
  Q_PROPERTY(QString text READ text NOTIFY changed BINDABLE bindableText)
  // A link waits that would replace the current subscription: the note is shown.
  Q_PROPERTY(bool replacing READ replacing NOTIFY changed BINDABLE bindableReplacing)
  // "Keep current key" is offered: a subscription is in place.
  Q_PROPERTY(bool canKeep READ canKeep NOTIFY changed BINDABLE bindableCanKeep)
  Q_PROPERTY(QString buttonLabel READ buttonLabel NOTIFY changed BINDABLE bindableButtonLabel)
  Q_PROPERTY(bool buttonEnabled READ buttonEnabled NOTIFY changed BINDABLE bindableButtonEnabled)
  // The contact line's words for `service` and `limit`; empty otherwise.
  Q_PROPERTY(QString contact READ contact NOTIFY changed BINDABLE bindableContact)
  // The support button is shown (not for `service` and `limit`).
  Q_PROPERTY(bool showSupport READ showSupport NOTIFY changed BINDABLE bindableShowSupport)
  Q_PROPERTY(int attempt READ attempt NOTIFY changed)
  Q_PROPERTY(QString supportHandle READ supportHandle CONSTANT)
  Q_PROPERTY(int maxLength READ maxLength CONSTANT)

 public:
  explicit KeyScreenState(KeyParts parts, QObject* parent = nullptr);
  ~KeyScreenState() override;

  // The instance QML gets: the application's (the latest made); null before there is one.
  static KeyScreenState* create(QQmlEngine* qml, QJSEngine* js);

  // The screen was shown (after its first frame): a running entry animation is cancelled and a
  // waiting link adopted. Starts a fresh screen: no error, no text.
  Q_INVOKABLE void shown();
  // The screen is gone: any check still running stops affecting it.
  Q_INVOKABLE void hidden();
  // The user edited the field.
  Q_INVOKABLE void edit(const QString& text);
  // Connect, the keyboard's go action, or an automatic submit.
  Q_INVOKABLE void submit();
  Q_INVOKABLE void keepCurrent();
  // The support chat for getting a key, and the terms page.
  Q_INVOKABLE void openSupport();
  Q_INVOKABLE void openTerms();
  // The accepted orb has grown: hand its rectangle (scene coordinates) to the entry animation and
  // leave. Without motion the entry animation is cancelled instead.
  Q_INVOKABLE void handOver(const QRectF& orb, bool motion);
  // Submit and wait for the check's outcome (tests).
  QCoro::Task<> check();

  [[nodiscard]] Phase phase() const { return _phase.value(); }
  [[nodiscard]] QBindable<Phase> bindablePhase() { return &_phase; }
  [[nodiscard]] Error error() const { return _error.value(); }
  [[nodiscard]] QBindable<Error> bindableError() { return &_error; }
  [[nodiscard]] QString errorText() const { return _errorText.value(); }
  [[nodiscard]] QBindable<QString> bindableErrorText() { return &_errorText; }
  [[nodiscard]] QString text() const { return _text.value(); }
  [[nodiscard]] QBindable<QString> bindableText() { return &_text; }
  [[nodiscard]] bool replacing() const { return _replacing.value(); }
  [[nodiscard]] QBindable<bool> bindableReplacing() { return &_replacing; }
  [[nodiscard]] bool canKeep() const { return _canKeep.value(); }
  [[nodiscard]] QBindable<bool> bindableCanKeep() { return &_canKeep; }
  [[nodiscard]] QString buttonLabel() const { return _buttonLabel.value(); }
  [[nodiscard]] QBindable<QString> bindableButtonLabel() { return &_buttonLabel; }
  [[nodiscard]] bool buttonEnabled() const { return _buttonEnabled.value(); }
  [[nodiscard]] QBindable<bool> bindableButtonEnabled() { return &_buttonEnabled; }
  [[nodiscard]] QString contact() const { return _contact.value(); }
  [[nodiscard]] QBindable<QString> bindableContact() { return &_contact; }
  [[nodiscard]] bool showSupport() const { return _showSupport.value(); }
  [[nodiscard]] QBindable<bool> bindableShowSupport() { return &_showSupport; }
  [[nodiscard]] int attempt() const { return _attempt; }
  [[nodiscard]] QString supportHandle() const { return _parts.supportHandle; }
  [[nodiscard]] int maxLength() const { return kMaxLength; }

 signals:
  void changed();
  // The key was accepted: the screen grows the orb, then calls handOver.
  void accepted();

 private:
  void _adopt(const QString& link, bool trusted);
  void _raise();
  QCoro::Task<> _check();

  KeyParts _parts;
  int _attempt = 0;
  int _entryRun = -1;
  bool _shown = false;

  Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(KeyScreenState, Phase, _phase, Idle,
                                       &KeyScreenState::changed)
  Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(KeyScreenState, Error, _error, NoError,
                                       &KeyScreenState::changed)
  Q_OBJECT_BINDABLE_PROPERTY(KeyScreenState, QString, _errorText, &KeyScreenState::changed)
  Q_OBJECT_BINDABLE_PROPERTY(KeyScreenState, QString, _text, &KeyScreenState::changed)
  Q_OBJECT_BINDABLE_PROPERTY(KeyScreenState, bool, _replacing, &KeyScreenState::changed)
  Q_OBJECT_BINDABLE_PROPERTY(KeyScreenState, bool, _canKeep, &KeyScreenState::changed)
  Q_OBJECT_BINDABLE_PROPERTY(KeyScreenState, QString, _buttonLabel, &KeyScreenState::changed)
  Q_OBJECT_BINDABLE_PROPERTY(KeyScreenState, bool, _buttonEnabled, &KeyScreenState::changed)
  Q_OBJECT_BINDABLE_PROPERTY(KeyScreenState, QString, _contact, &KeyScreenState::changed)
  Q_OBJECT_BINDABLE_PROPERTY(KeyScreenState, bool, _showSupport, &KeyScreenState::changed)
};

}  // namespace karvo
