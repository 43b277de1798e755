// The tray icon: its item and menu on the bus, and its registration with the desktop's watcher.
#include "features/tray/tray_icon.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDebug>
#include <QEvent>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <QtEndian>

#include "features/tray/tray_adaptors.h"

namespace karvo::tray {
namespace {

// Publishes the item and the menu on the session given by the bus connection and keeps them in
// step with the tunnel. start() exports both objects, claims a service name and announces it to
// the desktop's watcher, again each time that watcher gets a new owner. State and language changes
// then flow outwards as tool tip and layout signals, while clicks come back through menuEvent()
// and activate() as request signals for the application to handle. The tunnel state decides the
// tool tip, the visible menu items and which clicks count.
const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString kItemPath = QStringLiteral("/StatusNotifierItem");
const QString kMenuPath = QStringLiteral("/MenuBar");

// A text with its translation context, stored untranslated so that say() can look it up in the
// language current at each read.
struct Text {
  const char* source;
  const char* role;
};
const Text kShow = QT_TRANSLATE_NOOP3("Tray", "Show KARVO", "@action:inmenu tray");
const Text kConnect = QT_TRANSLATE_NOOP3("Tray", "Connect", "@action:inmenu tray");
const Text kDisconnect = QT_TRANSLATE_NOOP3("Tray", "Disconnect", "@action:inmenu tray");
const Text kQuit = QT_TRANSLATE_NOOP3("Tray", "Quit", "@action:inmenu tray");
const Text kConnected = QT_TRANSLATE_NOOP3("Tray", "Connected", "@info:tooltip tray");
const Text kConnecting = QT_TRANSLATE_NOOP3("Tray", "Connecting…", "@info:tooltip tray");
const Text kReconnecting = QT_TRANSLATE_NOOP3("Tray", "Reconnecting…", "@info:tooltip tray");
const Text kDisconnected = QT_TRANSLATE_NOOP3("Tray", "Disconnected", "@info:tooltip tray");
const Text kFailed = QT_TRANSLATE_NOOP3("Tray", "Connection failed", "@info:tooltip tray");

QString say(const Text& text) {
  return QCoreApplication::translate("Tray", text.source, text.role);
}

// The states in which the menu offers Disconnect in place of Connect.
bool running(TunnelState state) {
  return state == TunnelState::connecting || state == TunnelState::connected ||
         state == TunnelState::reconnecting;
}

// The application's icon at the sizes trays ask for, as ARGB32 in network byte order.
IconPixmaps renderIcon() {
  IconPixmaps pixmaps;
  QSvgRenderer svg(QStringLiteral(":/assets/icons/karvo.svg"));
  // Without a usable image the list stays empty and the tray works on without pixmaps.
  if (!svg.isValid()) return pixmaps;
  for (int size : {22, 32, 48}) {
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    svg.render(&painter);
    // Painting must end before the pixels are read below.
    painter.end();
    QByteArray argb(size * size * 4, Qt::Uninitialized);
    auto* out = reinterpret_cast<uchar*>(argb.data());
    for (int y = 0; y < size; ++y) {
      const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
      // Big-endian order puts the bytes as A, R, G, B on every machine. The offset is four bytes
      // per pixel: at size 22, x = 1 and y = 1 give (22 + 1) * 4 = 92.
      for (int x = 0; x < size; ++x) qToBigEndian<quint32>(line[x], out + (y * size + x) * 4);
    }
    pixmaps.append({size, size, argb});
  }
  return pixmaps;
}

}  // namespace

// The process id in the service name keeps two running instances apart. The D-Bus types are
// registered here, before start() can export anything that uses them.
TrayIcon::TrayIcon(QDBusConnection bus, QObject* parent)
    : QObject(parent),
      _bus(std::move(bus)),
      _serviceName(QStringLiteral("org.kde.StatusNotifierItem-%1-1")
                       .arg(QCoreApplication::applicationPid())) {
  registerDBusTypes();
  _pixmaps = renderIcon();
  // The language switch installs a new translator: the tool tip and the menu follow it.
  if (QCoreApplication::instance()) QCoreApplication::instance()->installEventFilter(this);
}

TrayIcon::~TrayIcon() {
  // Runs before the members are destroyed, so the bus lets go of the objects while they still
  // exist. Without a successful start() there is nothing to withdraw.
  if (_published) {
    _bus.unregisterObject(kItemPath);
    _bus.unregisterObject(kMenuPath);
    _bus.unregisterService(_serviceName);
  }
}

bool TrayIcon::start() {
  if (_published) return true;
  if (!_bus.isConnected()) return false;
  // Each adaptor gets an object of its own, because ExportAdaptors exposes every adaptor of an
  // object and each path should show one interface. The object owns its adaptor.
  _itemObject = std::make_unique<QObject>();
  new StatusNotifierItemAdaptor(_itemObject.get(), this);
  _menuObject = std::make_unique<QObject>();
  new DBusMenuAdaptor(_menuObject.get(), this);
  if (!_bus.registerObject(kItemPath, _itemObject.get(), QDBusConnection::ExportAdaptors) ||
      !_bus.registerObject(kMenuPath, _menuObject.get(), QDBusConnection::ExportAdaptors)) {
    _bus.unregisterObject(kItemPath);
    return false;
  }
  // The name is claimed after both objects are in place, so a host that sees it can read them at
  // once. On failure both paths are released and start() may be called again.
  if (!_bus.registerService(_serviceName)) {
    _bus.unregisterObject(kItemPath);
    _bus.unregisterObject(kMenuPath);
    return false;
  }
  _published = true;
  // A tray started (or restarted) after the app: register again whenever the watcher appears.
  _watcher = new QDBusServiceWatcher(kWatcherService, _bus,
                                     QDBusServiceWatcher::WatchForOwnerChange, this);
  connect(_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
          [this](const QString&, const QString&, const QString& owner) {
            // An empty new owner means the watcher has left the bus, and the icon with it. The
            // item stays exported for the next watcher.
            if (owner.isEmpty()) {
              if (_shown) {
                _shown = false;
                emit shownChanged();
              }
              return;
            }
            _registerWithWatcher();
          });
  // The watcher may already be running, in which case no owner change would come. The result of
  // start() tells only that the item is published; whether it is shown follows with the reply.
  _registerWithWatcher();
  return true;
}

void TrayIcon::_registerWithWatcher() {
  QDBusMessage call = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath, kWatcherService,
                                                     QStringLiteral("RegisterStatusNotifierItem"));
  call << _serviceName;
  // Asynchronous, so a slow watcher does not block the interface; after 5000 ms the call counts as
  // failed.
  auto* pending = new QDBusPendingCallWatcher(_bus.asyncCall(call, 5000), this);
  connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    const QDBusPendingReply<> reply = *w;
    // No watcher (no tray on this desktop): the icon simply is not shown.
    const bool shown = !reply.isError();
    if (shown != _shown) {
      _shown = shown;
      emit shownChanged();
    }
  });
}

void TrayIcon::setTunnelState(TunnelState state) {
  if (state == _state) return;
  // Taken before the state is replaced. Going from connecting to connected is running on both
  // sides and sends no status signal, while disconnected to connecting sends one.
  const bool wasRunning = running(_state);
  _state = state;
  emit toolTipChanged();
  if (wasRunning != running(state)) emit statusChanged(status());
  _republish();
}

QString TrayIcon::status() const {
  // "NeedsAttention" while the tunnel runs would make some trays flash: the state is in the
  // tool tip; the item is always shown.
  return QStringLiteral("Active");
}

ToolTip TrayIcon::toolTip() const {
  ToolTip tip;
  tip.title = QStringLiteral("KARVO");
  switch (_state) {
    case TunnelState::connected:
      tip.description = say(kConnected);
      break;
    case TunnelState::connecting:
      tip.description = say(kConnecting);
      break;
    case TunnelState::reconnecting:
      tip.description = say(kReconnecting);
      break;
    case TunnelState::error:
      tip.description = say(kFailed);
      break;
    case TunnelState::disconnected:
      tip.description = say(kDisconnected);
      break;
  }
  tip.pixmaps = _pixmaps;
  return tip;
}

// An empty map means an unknown id, and the menu adaptor relies on that.
QVariantMap TrayIcon::itemProperties(int id) const {
  const bool on = running(_state);
  switch (id) {
    case Root:
      return {{QStringLiteral("children-display"), QStringLiteral("submenu")}};
    case Show:
      return {{QStringLiteral("label"), say(kShow)}};
    case Connect:
      // Connect and Disconnect both stay in the layout with opposite visibility, so the ids and
      // their order never change.
      return {{QStringLiteral("label"), say(kConnect)}, {QStringLiteral("visible"), !on}};
    case Disconnect:
      return {{QStringLiteral("label"), say(kDisconnect)}, {QStringLiteral("visible"), on}};
    case Separator:
      return {{QStringLiteral("type"), QStringLiteral("separator")}};
    case Quit:
      return {{QStringLiteral("label"), say(kQuit)}};
    default:
      return {};
  }
}

MenuLayout TrayIcon::layout(int parentId, int depth) const {
  MenuLayout item{parentId, itemProperties(parentId), {}};
  // Only the root has children. A depth of 0 asks for the item alone; any other value, negative
  // ones included, returns the single level there is.
  if (parentId != Root || depth == 0) return item;
  for (int id : {Show, Connect, Disconnect, Separator, Quit}) {
    item.children.append(QVariant::fromValue(MenuLayout{id, itemProperties(id), {}}));
  }
  return item;
}

void TrayIcon::menuEvent(int id, const QString& eventId) {
  // Hosts also report events such as hovering or opening, and these must not trigger an action.
  if (eventId != QLatin1String("clicked")) return;
  switch (id) {
    case Show:
      emit showRequested();
      break;
    case Connect:
      // Checked again because the host may still show an older layout when the user clicks.
      if (!running(_state)) emit connectRequested();
      break;
    case Disconnect:
      if (running(_state)) emit disconnectRequested();
      break;
    case Quit:
      emit quitRequested();
      break;
    default:
      break;
  }
}

void TrayIcon::activate() {
  emit showRequested();
}

bool TrayIcon::eventFilter(QObject* watched, QEvent* event) {
  // A filter on the application object sees the events of other objects too, so the check on the
  // receiver keeps one language switch from republishing the menu for each of them.
  if (watched == QCoreApplication::instance() && event->type() == QEvent::LanguageChange) {
    emit toolTipChanged();
    _republish();
  }
  // The event is passed on, so the application still handles it.
  return QObject::eventFilter(watched, event);
}

void TrayIcon::_republish() {
  // Raised before the signal, so a host that calls GetLayout() in answer gets at least this
  // revision. Naming the root makes it reload the whole menu.
  ++_revision;
  emit layoutChanged(_revision, Root);
}

}  // namespace karvo::tray
