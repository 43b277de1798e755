// The D-Bus structures of a tray icon: the icon pixmaps and tool tip of a StatusNotifierItem and
// the layout and property lists of a com.canonical.dbusmenu menu, with their marshalling.
#pragma once

#include <QByteArray>
#include <QDBusArgument>
#include <QDBusVariant>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

namespace karvo::tray {

// (iiay): an ARGB32 image in network byte order.
struct IconPixmap {
  int width = 0;
  int height = 0;
  QByteArray argb;
};
using IconPixmaps = QList<IconPixmap>;

// (sa(iiay)ss): icon name, icon pixmaps, title, description.
struct ToolTip {
  QString iconName;
  IconPixmaps pixmaps;
  QString title;
  QString description;
};

// (ia{sv}av): one menu item with its properties and its children, each a variant holding the
// same structure.
struct MenuLayout {
  int id = 0;
  QVariantMap properties;
  QVariantList children;
};

// (ia{sv}): one item's properties.
struct MenuItemProperties {
  int id = 0;
  QVariantMap properties;
};
using MenuItemPropertiesList = QList<MenuItemProperties>;

// (isvu): one event of EventGroup.
struct MenuEvent {
  int id = 0;
  QString eventId;
  QDBusVariant data;
  uint timestamp = 0;
};
using MenuEvents = QList<MenuEvent>;

QDBusArgument& operator<<(QDBusArgument& out, const IconPixmap& value);
const QDBusArgument& operator>>(const QDBusArgument& in, IconPixmap& value);
QDBusArgument& operator<<(QDBusArgument& out, const ToolTip& value);
const QDBusArgument& operator>>(const QDBusArgument& in, ToolTip& value);
QDBusArgument& operator<<(QDBusArgument& out, const MenuLayout& value);
const QDBusArgument& operator>>(const QDBusArgument& in, MenuLayout& value);
QDBusArgument& operator<<(QDBusArgument& out, const MenuItemProperties& value);
const QDBusArgument& operator>>(const QDBusArgument& in, MenuItemProperties& value);
QDBusArgument& operator<<(QDBusArgument& out, const MenuEvent& value);
const QDBusArgument& operator>>(const QDBusArgument& in, MenuEvent& value);

// Registers the structures with Qt's D-Bus type system; safe to call more than once.
void registerDBusTypes();

}  // namespace karvo::tray

Q_DECLARE_METATYPE(karvo::tray::IconPixmap)
Q_DECLARE_METATYPE(karvo::tray::ToolTip)
Q_DECLARE_METATYPE(karvo::tray::MenuLayout)
Q_DECLARE_METATYPE(karvo::tray::MenuItemProperties)
Q_DECLARE_METATYPE(karvo::tray::MenuEvent)
