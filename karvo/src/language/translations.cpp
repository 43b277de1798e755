// The window's language.
#include "language/translations.h"

#include <QCoreApplication>
#include <QDebug>
#include <QLibraryInfo>
#include <QLocale>
#include <QQmlEngine>

namespace karvo {

// Switches the language by removing the installed translators, loading those for the new language
// and then refreshing the QML texts. The translators are owned here, since installing one does not
// hand over ownership.
Translations::~Translations() { _remove(); }

void Translations::_remove() {
  if (_app) QCoreApplication::removeTranslator(_app.get());
  if (_qt) QCoreApplication::removeTranslator(_qt.get());
  _app.reset();
  _qt.reset();
}

void Translations::apply(const QString& language) {
  const QString code = language == QStringLiteral("ru") ? language : QStringLiteral("en");
  // _current starts empty, so the first call goes through even for English.
  if (code == _current) return;
  _remove();
  _current = code;
  if (code == QStringLiteral("ru")) {
    auto own = std::make_unique<QTranslator>();
    if (own->load(QStringLiteral(":/i18n/karvo_ru.qm"))) {
      QCoreApplication::installTranslator(own.get());
      _app = std::move(own);
    } else {
      qWarning("language: the Russian texts are missing from the resources");
    }
    // Qt's own texts come from the system's Qt translations when they are installed.
    auto qt = std::make_unique<QTranslator>();
    if (qt->load(QStringLiteral("qt_ru"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
      QCoreApplication::installTranslator(qt.get());
      _qt = std::move(qt);
    }
  }
  QLocale::setDefault(QLocale(code));
  // Must come last: the bindings are evaluated again against the translators and default locale
  // set above.
  if (_engine) {
    _engine->setUiLanguage(code);
    _engine->retranslate();
  }
}

}  // namespace karvo
