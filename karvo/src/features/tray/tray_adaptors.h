// The D-Bus faces of the tray icon: org.kde.StatusNotifierItem on /StatusNotifierItem and
// com.canonical.dbusmenu on /MenuBar. Each answers from TrayIcon and forwards clicks to it.
#pragma once

#include <QDBusAbstractAdaptor>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QStringList>

#include "features/tray/dbus_menu_types.h"

namespace karvo::tray {

// Declares the two interfaces that a desktop's tray host talks to: the item with its icon and tool
// tip, and the menu behind it. The item names the menu's object path, and the host then reads the
// layout there. Qt exports the properties, public slots and signals by their names, so renaming
// one changes the bus interface.
class TrayIcon;

// The property types must be registered with Qt's D-Bus type system before a host reads them,
// which TrayIcon's constructor takes care of.
class StatusNotifierItemAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
  Q_PROPERTY(QString Category READ category)
  Q_PROPERTY(QString Id READ id)
  Q_PROPERTY(QString Title READ title)
  Q_PROPERTY(QString Status READ status)
  Q_PROPERTY(int WindowId READ windowId)
  Q_PROPERTY(QString IconName READ iconName)
  Q_PROPERTY(karvo::tray::IconPixmaps IconPixmap READ iconPixmap)
  Q_PROPERTY(QString OverlayIconName READ emptyName)
  Q_PROPERTY(QString AttentionIconName READ emptyName)
  Q_PROPERTY(karvo::tray::ToolTip ToolTip READ toolTip)
  Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
  Q_PROPERTY(QDBusObjectPath Menu READ menu)

 public:
  // The object becomes the adaptor's parent and owns it; the icon is only pointed to.
  StatusNotifierItemAdaptor(QObject* object, TrayIcon* icon);

  [[nodiscard]] QString category() const { return QStringLiteral("ApplicationStatus"); }
  [[nodiscard]] QString id() const { return QStringLiteral("karvo"); }
  [[nodiscard]] QString title() const { return QStringLiteral("KARVO"); }
  [[nodiscard]] QString status() const;
  [[nodiscard]] int windowId() const { return 0; }
  // Left empty so that hosts draw the pixmaps instead of looking for a themed icon.
  [[nodiscard]] QString iconName() const { return {}; }
  [[nodiscard]] IconPixmaps iconPixmap() const;
  [[nodiscard]] QString emptyName() const { return {}; }
  [[nodiscard]] ToolTip toolTip() const;
  // False tells the host that a primary click should call Activate() and not open the menu.
  [[nodiscard]] bool itemIsMenu() const { return false; }
  // Must stay equal to the path under which TrayIcon registers the menu object.
  [[nodiscard]] QDBusObjectPath menu() const { return QDBusObjectPath("/MenuBar"); }

 public slots:  // NOLINT: D-Bus methods
  void Activate(int x, int y);
  void SecondaryActivate(int x, int y);
  void ContextMenu(int x, int y);
  void Scroll(int delta, const QString& orientation);

 signals:
  void NewTitle();
  void NewIcon();
  void NewToolTip();
  void NewStatus(const QString& status);

 private:
  // Not owned, and it must outlive the adaptor. TrayIcon holds the adaptor's parent object, so the
  // two end together.
  TrayIcon* _icon;
};

// Serves the menu tree by item id; the ids and their properties come from TrayIcon.
class DBusMenuAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
  Q_PROPERTY(uint Version READ version)
  Q_PROPERTY(QString TextDirection READ textDirection)
  Q_PROPERTY(QString Status READ status)
  Q_PROPERTY(QStringList IconThemePath READ iconThemePath)

 public:
  DBusMenuAdaptor(QObject* object, TrayIcon* icon);

  [[nodiscard]] uint version() const { return 3; }
  [[nodiscard]] QString textDirection() const { return QStringLiteral("ltr"); }
  [[nodiscard]] QString status() const { return QStringLiteral("normal"); }
  [[nodiscard]] QStringList iconThemePath() const { return {}; }

 public slots:  // NOLINT: D-Bus methods
  // Qt sends the return value first and then the non-const reference, so the reply is the revision
  // followed by the layout.
  uint GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames,
                 karvo::tray::MenuLayout& layout);
  karvo::tray::MenuItemPropertiesList GetGroupProperties(const QList<int>& ids,
                                                         const QStringList& propertyNames);
  QDBusVariant GetProperty(int id, const QString& name);
  void Event(int id, const QString& eventId, const QDBusVariant& data, uint timestamp);
  // Returns the ids that were not found.
  QList<int> EventGroup(const karvo::tray::MenuEvents& events);
  bool AboutToShow(int id);
  QList<int> AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors);

 signals:
  // Connected straight to TrayIcon's layoutChanged, so both signals must keep the same argument
  // order: revision, then parent.
  void LayoutUpdated(uint revision, int parent);
  void ItemActivationRequested(int id, uint timestamp);

 private:
  TrayIcon* _icon;
};

}  // namespace karvo::tray
