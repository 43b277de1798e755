// UI application entry points.
#include "app.h"

#include <QCoreApplication>
#include <QQmlEngine>

#include "app_runtime.h"
#include "features/shell/close_guard.h"
#include "messenger.h"

namespace karvo {

namespace {

#ifdef KARVO_DEVELOPMENT_HARNESS
QString optionValue(const QStringList& arguments, const QString& name) {
  const qsizetype at = arguments.indexOf(name);
  return at >= 0 && at + 1 < arguments.size() ? arguments.at(at + 1) : QString();
}
#endif

AppRuntime::Harness harnessFromArguments() {
  AppRuntime::Harness harness;
#ifdef KARVO_DEVELOPMENT_HARNESS
  const QStringList arguments = QCoreApplication::arguments();
  harness.fixtureFile = optionValue(arguments, QStringLiteral("--fixture"));
  harness.route = optionValue(arguments, QStringLiteral("--route"));
  harness.trace = true;
  // --screenshot waits for the settled screen in a development build; the older spelling stays.
  harness.settledScreenshot = optionValue(arguments, QStringLiteral("--screenshot"));
  if (harness.settledScreenshot.isEmpty()) {
    harness.settledScreenshot = optionValue(arguments, QStringLiteral("--settled-screenshot"));
  }
#endif
  return harness;
}

}  // namespace

void App::prepareEngine(QQmlEngine& engine, toolkit::Messenger& messenger) {
  // The "Karvo" module lives in this library's resources under :/Karvo.
  engine.addImportPath(QStringLiteral("qrc:/"));
  // Owned by the engine: the services live as long as the window's QML.
  new AppRuntime(engine, messenger, harnessFromArguments());
}

void App::endEngine(QQmlEngine& engine) {
  delete engine.findChild<AppRuntime*>(QString(), Qt::FindDirectChildrenOnly);
}

bool App::holdWindowClose(QWindow& window) {
  CloseGuard* guard = CloseGuard::instance();
  return guard && guard->holdClose(&window);
}

bool App::capturesSettledScreenshot() {
#ifdef KARVO_DEVELOPMENT_HARNESS
  return true;
#else
  return false;
#endif
}

QString App::iconPath() {
  return QStringLiteral(":/assets/icons/karvo.svg");
}

QUrl App::rootComponent() {
  return QUrl(QStringLiteral("qrc:/Karvo/qml/Main.qml"));
}

}  // namespace karvo
