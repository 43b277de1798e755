// The Russian texts come from the application's compiled translation in the resources, read by a
// translator of its own that is never installed.
#include "features/home/screen_text.h"

#include <QTranslator>
#include <cstdio>

namespace karvo::screen {

namespace {

const QTranslator& russian() {
  static const QTranslator* translator = [] {
    auto* t = new QTranslator();
    if (!t->load(QStringLiteral(":/i18n/karvo_ru.qm"))) {
      std::fprintf(stderr, "screens: the Russian translation is missing from the resources\n");
    }
    return t;
  }();
  return *translator;
}

}  // namespace

QString say(const QString& language, const char* context, Text text) {
  if (language == QStringLiteral("ru")) {
    const QString translated = russian().translate(context, text.source, text.role);
    if (!translated.isEmpty()) return translated;
  }
  return QString::fromUtf8(text.source);
}

}  // namespace karvo::screen
