// The flow's texts. The English source texts live here; the Russian ones in l10n/karvo_ru.ts,
// compiled into the library's resources and looked up through a translator of their own, so that
// the language is the caller's choice rather than whatever translator is installed.
#include <QCoreApplication>
#include <QTranslator>
#include <cmath>
#include <cstdio>

#include "update/update_flow.h"

namespace karvo {

namespace {

// Turns an update flow into the status line, button label and action to show, in the language the
// caller names. The flow's phase picks the texts, the version and percentage are filled into their
// markers, and the texts are looked up in a Russian translator or taken from the English source.
// That translator is loaded on first use, shared by later calls and kept for the life of the
// process. A phase without a button also carries no action, so the two stay in step.
const QTranslator* russian() {
  static QTranslator* translator = [] {
    auto* t = new QTranslator();
    if (!t->load(QStringLiteral(":/i18n/karvo_ru.qm"))) {
      std::fprintf(stderr, "update: the Russian translation is missing from the resources\n");
    }
    // Returned even when loading failed: its lookups then come back empty and text() falls back to
    // English.
    return t;
  }();
  return translator;
}

// QT_TRANSLATE_NOOP3 expands to a braced pair of source and comment, so these two fields must keep
// this order.
struct Text {
  const char* source;
  const char* role;
};

QString text(UiLanguage language, Text t) {
  if (language == UiLanguage::russian) {
    // Qt looks a text up by context, source and role together, so all three must equal what the
    // marks below give.
    const QString translated = russian()->translate("UpdateFlow", t.source, t.role);
    if (!translated.isEmpty()) return translated;
  }
  return QString::fromUtf8(t.source);
}

// The source texts, marked for lupdate.
const Text kAvailable = QT_TRANSLATE_NOOP3("UpdateFlow", "Version %1 is available", "@info:status");
// The chained arg calls fill %1 and then %2; the last percent sign has no digit after it and stays
// as text.
const Text kDownloading = QT_TRANSLATE_NOOP3("UpdateFlow", "Downloading %1… %2%", "@info:status");
const Text kReady = QT_TRANSLATE_NOOP3("UpdateFlow", "Version %1 is ready", "@info:status");
const Text kInstalling = QT_TRANSLATE_NOOP3("UpdateFlow", "Installing the update…", "@info:status");
const Text kPermission =
    QT_TRANSLATE_NOOP3("UpdateFlow", "Allow KARVO to install apps, then come back", "@info:status");
const Text kFailed = QT_TRANSLATE_NOOP3("UpdateFlow", "Update failed", "@info:status");
const Text kUpdate = QT_TRANSLATE_NOOP3("UpdateFlow", "Update", "@action:button");
const Text kInstall = QT_TRANSLATE_NOOP3("UpdateFlow", "Install", "@action:button");
const Text kRetry = QT_TRANSLATE_NOOP3("UpdateFlow", "Try connecting again", "@action:button");

}  // namespace

UpdateDescription describe(const UpdateFlow& flow, UiLanguage language) {
  const QString version = flow.release ? QString::fromStdString(flow.release->version) : QString();
  switch (flow.phase) {
    case UpdatePhase::idle:
      return {text(language, kAvailable).arg(version), text(language, kUpdate),
              UpdateAction::install};
    case UpdatePhase::downloading: {
      // Rounded down, so 0.996 shows 99 and 100 appears only at a full 1.0.
      const auto percent = static_cast<long long>(std::floor(flow.progress * 100.0));
      return {text(language, kDownloading).arg(version).arg(percent), std::nullopt,
              UpdateAction::none};
    }
    case UpdatePhase::ready:
      return {text(language, kReady).arg(version), text(language, kInstall), UpdateAction::install};
    case UpdatePhase::installing:
      return {text(language, kInstalling), std::nullopt, UpdateAction::none};
    case UpdatePhase::needsPermission:
      return {text(language, kPermission), text(language, kInstall), UpdateAction::install};
    case UpdatePhase::failed:
      return {text(language, kFailed), text(language, kRetry), UpdateAction::install};
    // Reads like a failure but offers no retry, as install() does nothing after a rejection.
    case UpdatePhase::rejected:
      return {text(language, kFailed), std::nullopt, UpdateAction::none};
  }
  return {};
}

}  // namespace karvo
