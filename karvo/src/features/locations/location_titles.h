// How locations are named and ordered on screen: the title "Country · City · n" in the chosen
// language, the order with favourites first, and whether a code has a flag. The country and city
// names are looked up by code here rather than through the translator, because a title is built
// for a language given as an argument (the server sheet and tests ask for either at any time).
#pragma once

#include <QString>
#include <QStringList>
#include <vector>

namespace karvo::locations {

// The parts of a manifest location that naming and ordering read.
struct LocationView {
  QString id;
  QString name;
  QString countryCode;
  QString city;  // empty when the location has none
  QString tag;   // its first outbound tag, or "auto"
};

// The code trimmed and in upper case.
[[nodiscard]] QString normalizedCode(const QString& code);
// "ru" gives Russian; any other language English. Unknown codes are returned as they are.
[[nodiscard]] QString countryName(const QString& language, const QString& code);
[[nodiscard]] QString cityName(const QString& language, const QString& city);
// "Poland · Gdansk · 1": the number counts the locations of the same country and city in
// manifest order. A location without a country code is titled by its name.
[[nodiscard]] QString locationTitle(const QString& language, const LocationView& location,
                                    const std::vector<LocationView>& all);
// The favourites (by id, in their order, unknown ids skipped), then the rest in manifest order.
[[nodiscard]] std::vector<LocationView> orderedLocations(const std::vector<LocationView>& all,
                                                         const QStringList& favorites);
// Two ASCII letters after normalising: a flag exists for it. Anything else shows "◎".
[[nodiscard]] bool hasFlag(const QString& code);

}  // namespace karvo::locations
