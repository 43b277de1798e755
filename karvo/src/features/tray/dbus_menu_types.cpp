// Marshalling of the tray icon's D-Bus structures.
#include "features/tray/dbus_menu_types.h"

#include <QDBusMetaType>

namespace karvo::tray {

// Writes and reads the tray structures as D-Bus structures, field by field. Each pair of operators
// must use the same field order, since that order is the wire signature that the host expects. The
// menu layout is the special case: its children travel as an array of variants.
// registerDBusTypes() has to run before any of these types is sent or received, because Qt finds
// the operators through that registration.
QDBusArgument& operator<<(QDBusArgument& out, const IconPixmap& value) {
  out.beginStructure();
  out << value.width << value.height << value.argb;
  out.endStructure();
  return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, IconPixmap& value) {
  in.beginStructure();
  in >> value.width >> value.height >> value.argb;
  in.endStructure();
  return in;
}

QDBusArgument& operator<<(QDBusArgument& out, const ToolTip& value) {
  out.beginStructure();
  out << value.iconName << value.pixmaps << value.title << value.description;
  out.endStructure();
  return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, ToolTip& value) {
  in.beginStructure();
  in >> value.iconName >> value.pixmaps >> value.title >> value.description;
  in.endStructure();
  return in;
}

QDBusArgument& operator<<(QDBusArgument& out, const MenuLayout& value) {
  out.beginStructure();
  out << value.id << value.properties;
  // The element type is named when the array opens, so an item without children still has the
  // signature av.
  out.beginArray(qMetaTypeId<QDBusVariant>());
  for (const QVariant& child : value.children) out << QDBusVariant(child);
  out.endArray();
  out.endStructure();
  return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, MenuLayout& value) {
  in.beginStructure();
  in >> value.id >> value.properties;
  // The target may already hold children, and the loop below only appends.
  value.children.clear();
  in.beginArray();
  while (!in.atEnd()) {
    QDBusVariant child;
    in >> child;
    // The variant wrapper is removed here. A child read from the bus holds a still marshalled
    // QDBusArgument, not a finished MenuLayout.
    value.children.append(child.variant());
  }
  in.endArray();
  in.endStructure();
  return in;
}

QDBusArgument& operator<<(QDBusArgument& out, const MenuItemProperties& value) {
  out.beginStructure();
  out << value.id << value.properties;
  out.endStructure();
  return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, MenuItemProperties& value) {
  in.beginStructure();
  in >> value.id >> value.properties;
  in.endStructure();
  return in;
}

QDBusArgument& operator<<(QDBusArgument& out, const MenuEvent& value) {
  out.beginStructure();
  out << value.id << value.eventId << value.data << value.timestamp;
  out.endStructure();
  return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, MenuEvent& value) {
  in.beginStructure();
  in >> value.id >> value.eventId >> value.data >> value.timestamp;
  in.endStructure();
  return in;
}

void registerDBusTypes() {
  // The static initializer runs once, on the first call, and later calls find it done.
  static const bool registered = [] {
    qDBusRegisterMetaType<IconPixmap>();
    // A list is a type of its own to Qt, so it is registered besides its element, and after it.
    qDBusRegisterMetaType<IconPixmaps>();
    qDBusRegisterMetaType<ToolTip>();
    qDBusRegisterMetaType<MenuLayout>();
    qDBusRegisterMetaType<MenuItemProperties>();
    qDBusRegisterMetaType<MenuItemPropertiesList>();
    qDBusRegisterMetaType<MenuEvent>();
    qDBusRegisterMetaType<MenuEvents>();
    return true;
  }();
  (void)registered;
}

}  // namespace karvo::tray
