// UI application entry points.
#include "app.h"

#include <QQmlEngine>

#include "messenger.h"

namespace karvo {

void App::prepareEngine(QQmlEngine& engine, toolkit::Messenger& messenger) {
  // The "Karvo" module lives in this library's resources under :/Karvo.
  engine.addImportPath(QStringLiteral("qrc:/"));
  (void)messenger;  // the screens reach the plugins through their services, which come later
}

QUrl App::rootComponent() { return QUrl(QStringLiteral("qrc:/Karvo/qml/Main.qml")); }

}  // namespace karvo
