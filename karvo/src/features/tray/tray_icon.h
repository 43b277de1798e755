// The tray icon, where the desktop has a tray: a StatusNotifierItem on the session bus with the
// tunnel's state in its tool tip and a flat menu (Show, Connect, Disconnect, Quit) served as a
// com.canonical.dbusmenu. It registers with the desktop's org.kde.StatusNotifierWatcher, now or
// whenever one appears; with no watcher it stays unregistered and nothing else changes. It only
// reports what the user chose; the application wires those requests to the window and the tunnel.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <memory>

#include "engine/tunnel_engine.h"
#include "features/tray/dbus_menu_types.h"

class QDBusServiceWatcher;

namespace karvo::tray {

class TrayIcon : public QObject {
  Q_OBJECT

 public:
  // The menu's item ids.
  enum Item { Root = 0, Show = 1, Connect = 2, Disconnect = 3, Separator = 4, Quit = 5 };

  explicit TrayIcon(QDBusConnection bus, QObject* parent = nullptr);
  ~TrayIcon() override;

  // Publishes the item and the menu on the bus and registers with the watcher if there is one.
  // False when the bus is not connected or refuses the objects.
  [[nodiscard]] bool start();
  // The bus name the item is published under.
  [[nodiscard]] QString serviceName() const { return _serviceName; }
  // A watcher has accepted the item: the desktop shows it.
  [[nodiscard]] bool shown() const { return _shown; }

  void setTunnelState(TunnelState state);
  [[nodiscard]] TunnelState tunnelState() const { return _state; }

  // What the item and the menu publish (also what the adaptors answer with).
  [[nodiscard]] QString status() const;
  [[nodiscard]] ToolTip toolTip() const;
  [[nodiscard]] IconPixmaps iconPixmaps() const { return _pixmaps; }
  [[nodiscard]] uint revision() const { return _revision; }
  [[nodiscard]] MenuLayout layout(int parentId, int depth) const;
  [[nodiscard]] QVariantMap itemProperties(int id) const;
  // A menu item was clicked.
  void menuEvent(int id, const QString& eventId);
  // The icon was clicked.
  void activate();

 signals:
  void shownChanged();
  void showRequested();
  void connectRequested();
  void disconnectRequested();
  void quitRequested();
  // To the adaptors: what the desktop should read again.
  void toolTipChanged();
  void statusChanged(const QString& status);
  void layoutChanged(uint revision, int parent);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _registerWithWatcher();
  void _republish();

  QDBusConnection _bus;
  QString _serviceName;
  TunnelState _state = TunnelState::disconnected;
  IconPixmaps _pixmaps;
  uint _revision = 1;
  bool _shown = false;
  bool _published = false;
  std::unique_ptr<QObject> _itemObject;
  std::unique_ptr<QObject> _menuObject;
  QDBusServiceWatcher* _watcher = nullptr;
};

}  // namespace karvo::tray
