// Location titles, the favourites-first order and the flag choice.
#include "features/locations/location_titles.h"

#include <gtest/gtest.h>

namespace karvo::locations {
namespace {

// Checks by value how a location becomes a title, how favourites move to the front and which codes
// have a flag. Each test builds its locations from literals, with the id doubling as the tag, and
// passes them to free functions that return plain values. The title function takes the whole list
// besides the one location, because the number at the end depends on the others: two entries for
// Gdansk become 1 and 2.
LocationView loc(const char* id, const char* country, const char* city, const char* name = "") {
  return {.id = id, .name = QString::fromUtf8(name), .countryCode = QString::fromUtf8(country),
          .city = QString::fromUtf8(city), .tag = QString::fromUtf8(id)};
}

TEST(LocationTitleTest, NamesCountriesCitiesAndNumbersInBothLanguages) {
  // The cases below pick entries by index, and the order decides the numbers, so add new locations
  // at the end.
  const std::vector<LocationView> all{loc("a", "PL", "Gdansk"), loc("b", " pl ", "Gdansk"),
                                      loc("c", "CH", "Zurich"),  loc("d", "JP", ""),
                                      loc("e", "", "", "Tokyo 2"), loc("f", "DE", "Berlin"),
                                      loc("g", "FI", "")};
  struct Case {
    const char* language;
    size_t index;
    const char* expected;
  };
  const Case cases[] = {
      {"en", 0, "Poland · Gdansk · 1"},
      {"en", 1, "Poland · Gdansk · 2"},  // lower case with spaces counts as PL
      {"ru", 0, "Польша · Гданьск · 1"},
      {"ru", 2, "Швейцария · Цюрих · 1"},
      {"en", 3, "JP · 1"},     // unknown code: the code itself
      {"ru", 4, "Tokyo 2"},    // no code: the name
      {"ru", 5, "Германия · Berlin · 1"},  // other cities stay as given
      {"xx", 6, "Finland · 1"},  // any other language is English
  };
  for (const Case& c : cases) {
    EXPECT_EQ(locationTitle(QString::fromUtf8(c.language), all[c.index], all).toStdString(),
              c.expected);
  }
}

TEST(LocationTitleTest, EveryCountryOfTheTableHasBothNames) {
  const char* const codes[] = {"PL", "CH", "FI", "NL", "DE", "EE", "SE",
                               "LV", "LT", "FR", "GB", "US", "TR", "KZ"};
  for (const char* code : codes) {
    const QString en = countryName("en", code);
    const QString ru = countryName("ru", code);
    // A code without a name appears in a title as the code itself, so a name equal to its code
    // would mean a gap in the table.
    EXPECT_NE(en, code);
    EXPECT_NE(ru, en);
  }
  EXPECT_EQ(countryName("ru", "US"), QString::fromUtf8("США"));
  EXPECT_EQ(countryName("en", "GB"), "United Kingdom");
}

TEST(OrderedLocationsTest, FavouritesFirstInTheirOrderUnknownIdsSkipped) {
  const std::vector<LocationView> all{loc("a", "PL", ""), loc("b", "DE", ""), loc("c", "FI", "")};
  QStringList ids;
  // "zz" matches no location and adds no row; "c" is no favourite and follows after them.
  for (const LocationView& l : orderedLocations(all, {"b", "zz", "a"})) ids << l.id;
  EXPECT_EQ(ids, (QStringList{"b", "a", "c"}));
}

TEST(FlagTest, OnlyTwoLettersHaveAFlag) {
  // JP has no country name in the titles above, yet it has a flag: the flag depends on the form of
  // the code, not on the table of names.
  EXPECT_TRUE(hasFlag(" jp "));
  EXPECT_TRUE(hasFlag("PL"));
  EXPECT_FALSE(hasFlag(""));
  EXPECT_FALSE(hasFlag("P1"));
  EXPECT_FALSE(hasFlag("POL"));
}

}  // namespace
}  // namespace karvo::locations
