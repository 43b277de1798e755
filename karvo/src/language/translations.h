// The window's language: the application's own Russian texts (compiled from karvo/l10n at build
// time into the resources) and Qt's own, installed for "ru" and removed for "en", followed by a
// retranslation of every QML binding so that every visible screen switches at once.
#pragma once

#include <QString>
#include <QTranslator>
#include <memory>

class QQmlEngine;

namespace karvo {

class Translations {
 public:
  explicit Translations(QQmlEngine* engine) : _engine(engine) {}
  ~Translations();

  // "ru" or "en"; anything else is English.
  void apply(const QString& language);
  [[nodiscard]] const QString& current() const { return _current; }

 private:
  void _remove();

  QQmlEngine* _engine;
  QString _current;
  std::unique_ptr<QTranslator> _app;
  std::unique_ptr<QTranslator> _qt;
};

}  // namespace karvo
