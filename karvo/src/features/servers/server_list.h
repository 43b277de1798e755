// The server sheet's view state: one row per location, favourites first, each with its title in
// the current language, its flag code, whether it is a favourite and whether it is selected. The
// automatic row is described by its own properties. Everything is a binding over the
// subscription's locations and the preferences, so the sheet follows them while it is open.
#pragma once

#include <QObject>
#include <QProperty>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace karvo {

class ServerList : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("part of the application state")
  // Maps with: id, tag, title, flag (two upper-case letters, or "" for the "◎" box), favorite,
  // selected. In favourites-first order.
  Q_PROPERTY(QVariantList rows READ rows NOTIFY rowsChanged BINDABLE bindableRows)
  // The automatic row is selected (the stored location is "auto").
  Q_PROPERTY(bool autoSelected READ autoSelected NOTIFY rowsChanged BINDABLE bindableAutoSelected)
  // Title and flag code of the automatic exit location, empty while it is not known.
  Q_PROPERTY(QString autoTitle READ autoTitle NOTIFY rowsChanged BINDABLE bindableAutoTitle)
  Q_PROPERTY(QString autoFlag READ autoFlag NOTIFY rowsChanged BINDABLE bindableAutoFlag)

 public:
  explicit ServerList(QObject* parent = nullptr);

  // Inputs, bound by the application: the subscription's location maps (id, name, countryCode,
  // city, tag), the language, the favourite ids, the stored location and the automatic exit
  // location's id (empty when unknown).
  [[nodiscard]] QBindable<QVariantList> bindableLocations() { return &_locations; }
  [[nodiscard]] QBindable<QString> bindableLanguage() { return &_language; }
  [[nodiscard]] QBindable<QStringList> bindableFavorites() { return &_favorites; }
  [[nodiscard]] QBindable<QString> bindableSelectedTag() { return &_selected; }
  [[nodiscard]] QBindable<QString> bindableAutoExitId() { return &_autoExitId; }

  [[nodiscard]] QVariantList rows() const { return _rows.value(); }
  [[nodiscard]] QBindable<QVariantList> bindableRows() { return &_rows; }
  [[nodiscard]] bool autoSelected() const { return _autoSelected.value(); }
  [[nodiscard]] QBindable<bool> bindableAutoSelected() { return &_autoSelected; }
  [[nodiscard]] QString autoTitle() const { return _autoTitle.value(); }
  [[nodiscard]] QBindable<QString> bindableAutoTitle() { return &_autoTitle; }
  [[nodiscard]] QString autoFlag() const { return _autoFlag.value(); }
  [[nodiscard]] QBindable<QString> bindableAutoFlag() { return &_autoFlag; }

 signals:
  void rowsChanged();

 private:
  QProperty<QVariantList> _locations;
  QProperty<QString> _language{QStringLiteral("en")};
  QProperty<QStringList> _favorites;
  QProperty<QString> _selected{QStringLiteral("auto")};
  QProperty<QString> _autoExitId;
  Q_OBJECT_BINDABLE_PROPERTY(ServerList, QVariantList, _rows, &ServerList::rowsChanged)
  Q_OBJECT_BINDABLE_PROPERTY(ServerList, bool, _autoSelected, &ServerList::rowsChanged)
  Q_OBJECT_BINDABLE_PROPERTY(ServerList, QString, _autoTitle, &ServerList::rowsChanged)
  Q_OBJECT_BINDABLE_PROPERTY(ServerList, QString, _autoFlag, &ServerList::rowsChanged)
};

}  // namespace karvo
