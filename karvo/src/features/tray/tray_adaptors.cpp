// The tray icon's D-Bus interfaces, answering from TrayIcon.
#include "features/tray/tray_adaptors.h"

#include "features/tray/tray_icon.h"

namespace karvo::tray {

// Answers the host's property reads and method calls from TrayIcon and passes its signals on to
// the bus. The adaptors keep no state beyond the icon pointer, so each reply reflects the icon at
// the time of the call. Clicks go the other way: activation and menu events reach TrayIcon, which
// turns them into requests.
StatusNotifierItemAdaptor::StatusNotifierItemAdaptor(QObject* object, TrayIcon* icon)
    : QDBusAbstractAdaptor(object), _icon(icon) {
  connect(icon, &TrayIcon::toolTipChanged, this, &StatusNotifierItemAdaptor::NewToolTip);
  connect(icon, &TrayIcon::statusChanged, this, &StatusNotifierItemAdaptor::NewStatus);
}

QString StatusNotifierItemAdaptor::status() const {
  return _icon->status();
}

IconPixmaps StatusNotifierItemAdaptor::iconPixmap() const {
  return _icon->iconPixmaps();
}

ToolTip StatusNotifierItemAdaptor::toolTip() const {
  return _icon->toolTip();
}

void StatusNotifierItemAdaptor::Activate(int /*x*/, int /*y*/) {
  _icon->activate();
}

void StatusNotifierItemAdaptor::SecondaryActivate(int /*x*/, int /*y*/) {
  _icon->activate();
}

void StatusNotifierItemAdaptor::ContextMenu(int /*x*/, int /*y*/) {
  // The host shows the menu it reads from /MenuBar.
}

void StatusNotifierItemAdaptor::Scroll(int /*delta*/, const QString& /*orientation*/) {}

DBusMenuAdaptor::DBusMenuAdaptor(QObject* object, TrayIcon* icon)
    : QDBusAbstractAdaptor(object), _icon(icon) {
  connect(icon, &TrayIcon::layoutChanged, this, &DBusMenuAdaptor::LayoutUpdated);
}

uint DBusMenuAdaptor::GetLayout(int parentId, int recursionDepth,
                                const QStringList& /*propertyNames*/, MenuLayout& layout) {
  // The layout and its revision are taken in the same call, so the host can match the reply with
  // the LayoutUpdated signal. Property name filters are ignored and the full set is returned.
  layout = _icon->layout(parentId, recursionDepth);
  return _icon->revision();
}

MenuItemPropertiesList DBusMenuAdaptor::GetGroupProperties(const QList<int>& ids,
                                                           const QStringList& /*propertyNames*/) {
  MenuItemPropertiesList list;
  for (int id : ids) {
    QVariantMap properties = _icon->itemProperties(id);
    // Empty properties mark an unknown id, which is left out of the reply; the root is always
    // kept.
    if (!properties.isEmpty() || id == TrayIcon::Root) list.append({id, properties});
  }
  return list;
}

QDBusVariant DBusMenuAdaptor::GetProperty(int id, const QString& name) {
  return QDBusVariant(_icon->itemProperties(id).value(name));
}

void DBusMenuAdaptor::Event(int id, const QString& eventId, const QDBusVariant& /*data*/,
                            uint /*timestamp*/) {
  _icon->menuEvent(id, eventId);
}

QList<int> DBusMenuAdaptor::EventGroup(const MenuEvents& events) {
  QList<int> unknown;
  for (const MenuEvent& event : events) {
    // The same emptiness test tells the caller which ids do not exist. For example, events for
    // Show and an unknown id deliver the first and return the second.
    if (_icon->itemProperties(event.id).isEmpty()) {
      unknown.append(event.id);
    } else {
      _icon->menuEvent(event.id, event.eventId);
    }
  }
  return unknown;
}

bool DBusMenuAdaptor::AboutToShow(int /*id*/) {
  return false;  // the layout is always current
}

QList<int> DBusMenuAdaptor::AboutToShowGroup(const QList<int>& /*ids*/, QList<int>& idErrors) {
  // Both lists go back empty: no item needs a refresh and no id is reported as unknown.
  idErrors.clear();
  return {};
}

}  // namespace karvo::tray
