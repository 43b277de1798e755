// Main window set-up.
#include "main_window.h"

#include <QGuiApplication>
#include <QIcon>
#include <QScreen>
#include <memory>

#include "app.h"

namespace karvo::runner {

MainWindow::MainWindow(const PluginSetup& registerPlugins)
    : messenger_(std::make_unique<toolkit::Messenger>()),
      registry_(std::make_unique<toolkit::PluginRegistry>(*messenger_)) {
  setTitle(QStringLiteral("KARVO"));
  setResizeMode(QQuickView::SizeRootObjectToView);

  // Fixed content size: minimum, maximum and size alike, and any resize the platform lets
  // through is undone.
  setMinimumSize(kContentSize);
  setMaximumSize(kContentSize);
  resize(kContentSize);
  connect(this, &QWindow::widthChanged, this, &MainWindow::_holdFixedSize);
  connect(this, &QWindow::heightChanged, this, &MainWindow::_holdFixedSize);

  if (QScreen* s = screen()) {
    const QRect available = s->availableGeometry();
    setPosition(available.x() + (available.width() - kContentSize.width()) / 2,
                available.y() + (available.height() - kContentSize.height()) / 2);
  }

  if (registerPlugins) registerPlugins(*registry_);

  App::prepareEngine(*engine(), *messenger_);
  setSource(App::rootComponent());

  // The icon needs the SVG plugin, which the first frame does not: it is set once that frame is
  // out.
  auto iconSet = std::make_shared<bool>(false);
  connect(
      this, &QQuickWindow::frameSwapped, this,
      [iconSet] {
        if (*iconSet) return;
        *iconSet = true;
        QGuiApplication::setWindowIcon(QIcon(App::iconPath()));
      },
      Qt::QueuedConnection);
}

MainWindow::~MainWindow() {
  // The QML and the services below it go first: they may still hold channels of the messenger.
  setSource({});
  App::endEngine(*engine());
  registry_.reset();
  messenger_.reset();
}

bool MainWindow::event(QEvent* event) {
  if (event->type() == QEvent::Close && App::holdWindowClose(*this)) {
    event->ignore();
    return true;
  }
  return QQuickView::event(event);
}

void MainWindow::_holdFixedSize() {
  if (size() != kContentSize) resize(kContentSize);
}

}  // namespace karvo::runner
