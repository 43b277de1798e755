// Texts the screens' view state chooses by state, looked up in the language the caller names
// rather than through whatever translator is installed, so that a binding over the language
// value re-evaluates them when the window switches languages. The English source texts stay in
// the view-state sources (marked with QT_TRANSLATE_NOOP3); the Russian ones are in karvo/l10n.
#pragma once

#include <QString>

namespace karvo::screen {

// A source text and its role, as QT_TRANSLATE_NOOP3 gives them.
struct Text {
  const char* source;
  const char* role;
};

// The text in `language` ("ru" gives Russian when the translation has it; English otherwise).
[[nodiscard]] QString say(const QString& language, const char* context, Text text);

}  // namespace karvo::screen
