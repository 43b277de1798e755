// The server sheet's view state.
#include "features/servers/server_list.h"

#include <QVariantMap>

#include "features/locations/location_titles.h"

namespace karvo {

namespace {

// Derives the sheet's rows and the automatic row's title and flag from the bound inputs. The
// untyped location maps are first turned into LocationView values, where a missing key becomes an
// empty string, and the shared location functions then order, title and flag them. Each binding
// depends on the properties it reads, so changing the language, for example, rebuilds the rows and
// their titles.
std::vector<locations::LocationView> views(const QVariantList& maps) {
  std::vector<locations::LocationView> out;
  out.reserve(static_cast<size_t>(maps.size()));
  for (const QVariant& v : maps) {
    const QVariantMap m = v.toMap();
    out.push_back({.id = m.value(QStringLiteral("id")).toString(),
                   .name = m.value(QStringLiteral("name")).toString(),
                   .countryCode = m.value(QStringLiteral("countryCode")).toString(),
                   .city = m.value(QStringLiteral("city")).toString(),
                   .tag = m.value(QStringLiteral("tag")).toString()});
  }
  return out;
}

// Returns the normalised code, so " pl" gives "PL", while "POL" has no flag and gives an empty
// string.
QString flagOf(const QString& code) {
  return locations::hasFlag(code) ? locations::normalizedCode(code) : QString();
}

}  // namespace

ServerList::ServerList(QObject* parent) : QObject(parent) {
  _autoSelected.setBinding([this] { return _selected.value() == QStringLiteral("auto"); });
  _rows.setBinding([this] {
    const auto all = views(_locations.value());
    const QString language = _language.value();
    const QString selected = _selected.value();
    const QStringList favorites = _favorites.value();
    QVariantList rows;
    // A location without outbound tags is tagged "auto" like automatic mode; in automatic mode
    // no location row is selected, so the two are never marked together.
    const bool automatic = selected == QStringLiteral("auto");
    // Rows follow the favourites-first order, but titles are numbered against the unsorted list.
    // Marking the second Gdansk location as a favourite moves it up, and it is still titled number
    // 2.
    for (const locations::LocationView& l : locations::orderedLocations(all, favorites)) {
      rows.push_back(QVariantMap{
          {QStringLiteral("id"), l.id},
          {QStringLiteral("tag"), l.tag},
          {QStringLiteral("title"), locations::locationTitle(language, l, all)},
          {QStringLiteral("flag"), flagOf(l.countryCode)},
          {QStringLiteral("favorite"), favorites.contains(l.id)},
          {QStringLiteral("selected"), !automatic && l.tag == selected},
      });
    }
    return rows;
  });
  _autoTitle.setBinding([this] {
    const QString id = _autoExitId.value();
    // With no exit known, the locations are not read, and the binding runs again once the id
    // changes.
    if (id.isEmpty()) return QString();
    const auto all = views(_locations.value());
    for (const locations::LocationView& l : all) {
      if (l.id == id) return locations::locationTitle(_language.value(), l, all);
    }
    return QString();
  });
  _autoFlag.setBinding([this] {
    const QString id = _autoExitId.value();
    for (const QVariant& v : _locations.value()) {
      const QVariantMap m = v.toMap();
      // The empty check keeps a location that lacks an id from matching an unknown exit.
      if (!id.isEmpty() && m.value(QStringLiteral("id")).toString() == id) {
        return flagOf(m.value(QStringLiteral("countryCode")).toString());
      }
    }
    return QString();
  });
}

}  // namespace karvo
