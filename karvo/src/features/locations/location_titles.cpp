// Location naming and ordering.
#include "features/locations/location_titles.h"

#include <QSet>
#include <array>

namespace karvo::locations {

namespace {

// Builds the on-screen title of a location from its country, city and number, and moves favourites
// to the front of a list. Titles normalise the country code before looking it up or comparing it,
// while cities and ids must match exactly. A country or city missing from the fixed tables is
// shown as it was given, so a new one still gets a title without a change here.
struct CountryName {
  const char* code;
  const char* english;
  const char* russian;
};

constexpr std::array<CountryName, 14> kCountries{{
    {"PL", "Poland", "Польша"},
    {"CH", "Switzerland", "Швейцария"},
    {"FI", "Finland", "Финляндия"},
    {"NL", "Netherlands", "Нидерланды"},
    {"DE", "Germany", "Германия"},
    {"EE", "Estonia", "Эстония"},
    {"SE", "Sweden", "Швеция"},
    {"LV", "Latvia", "Латвия"},
    {"LT", "Lithuania", "Литва"},
    {"FR", "France", "Франция"},
    {"GB", "United Kingdom", "Великобритания"},
    {"US", "United States", "США"},
    {"TR", "Turkey", "Турция"},
    {"KZ", "Kazakhstan", "Казахстан"},
}};

struct CityName {
  const char* english;
  const char* russian;
};

// Needed for Russian only: in other languages the city text from the location is shown unchanged.
constexpr std::array<CityName, 3> kRussianCities{{
    {"Gdansk", "Гданьск"},
    {"Zurich", "Цюрих"},
    {"Oulu", "Оулу"},
}};

bool isRussian(const QString& language) { return language == QStringLiteral("ru"); }

}  // namespace

QString normalizedCode(const QString& code) { return code.trimmed().toUpper(); }

// Compares the code as given, so callers normalise it first: "PL" is found, but "pl" comes back as
// "pl".
QString countryName(const QString& language, const QString& code) {
  for (const CountryName& c : kCountries) {
    if (code == QLatin1String(c.code)) {
      return isRussian(language) ? QString::fromUtf8(c.russian) : QString::fromUtf8(c.english);
    }
  }
  return code;
}

QString cityName(const QString& language, const QString& city) {
  if (!isRussian(language)) return city;
  for (const CityName& c : kRussianCities) {
    if (city == QLatin1String(c.english)) return QString::fromUtf8(c.russian);
  }
  return city;
}

QString locationTitle(const QString& language, const LocationView& location,
                      const std::vector<LocationView>& all) {
  const QString code = normalizedCode(location.countryCode);
  // A code of spaces only is also empty after trimming, and falls back to the name.
  if (code.isEmpty()) return location.name;
  // Position counts matches up to the location itself: the second Gdansk entry in the list gets 2.
  // A location whose id is not in the list keeps the default 1.
  int position = 0;
  int n = 1;
  for (const LocationView& other : all) {
    if (normalizedCode(other.countryCode) != code || other.city != location.city) continue;
    ++position;
    if (other.id == location.id) {
      n = position;
      break;
    }
  }
  QStringList parts{countryName(language, code)};
  if (!location.city.isEmpty()) parts << cityName(language, location.city);
  parts << QString::number(n);
  return parts.join(QStringLiteral(" · "));
}

std::vector<LocationView> orderedLocations(const std::vector<LocationView>& all,
                                           const QStringList& favorites) {
  std::vector<LocationView> out;
  QSet<QString> taken;
  for (const QString& id : favorites) {
    // An id listed twice among the favourites must not produce a second row.
    if (taken.contains(id)) continue;
    for (const LocationView& l : all) {
      if (l.id == id) {
        out.push_back(l);
        taken.insert(id);
        break;
      }
    }
  }
  for (const LocationView& l : all) {
    if (!taken.contains(l.id)) out.push_back(l);
  }
  return out;
}

bool hasFlag(const QString& code) {
  const QString c = normalizedCode(code);
  // The size test comes first because it guards the two index accesses.
  return c.size() == 2 && c[0] >= QLatin1Char('A') && c[0] <= QLatin1Char('Z') &&
         c[1] >= QLatin1Char('A') && c[1] <= QLatin1Char('Z');
}

}  // namespace karvo::locations
