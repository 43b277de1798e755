// The server sheet's rows: order, selection, titles following the language.
#include "features/servers/server_list.h"

#include <QVariantMap>
#include <gtest/gtest.h>

namespace karvo {
namespace {

// Feeds the server list through its bindable inputs and reads back the rows it builds from them.
// Locations go in as maps, with the id doubling as the name, and one helper pulls a single key out
// of each row as text, so booleans compare as "true" and "false". The inputs are set one at a
// time, and the rows are read again after a change to show that they follow it.
QVariantMap location(const char* id, const char* country, const char* city, const char* tag) {
  return {{"id", id}, {"name", id}, {"countryCode", country}, {"city", city}, {"tag", tag}};
}

QStringList column(const QVariantList& rows, const char* key) {
  QStringList out;
  for (const QVariant& r : rows) out << r.toMap().value(key).toString();
  return out;
}

TEST(ServerListTest, FavouritesFirstAndExactlyTheStoredTagSelected) {
  ServerList list;
  list.bindableLocations().setValue(
      {location("a", "PL", "Gdansk", "pl-1"), location("b", "DE", "", "de-1"),
       location("c", "XX1", "", "auto")});  // no outbound tags: tagged "auto"
  // Favourites are given by location id, while the selection below goes by tag.
  list.bindableFavorites().setValue({"b"});

  list.bindableSelectedTag().setValue("pl-1");
  EXPECT_EQ(column(list.rows(), "id"), (QStringList{"b", "a", "c"}));
  // These columns are in row order b, a, c, so the second entry is "a", the owner of "pl-1".
  EXPECT_EQ(column(list.rows(), "selected"), (QStringList{"false", "true", "false"}));
  EXPECT_EQ(column(list.rows(), "favorite"), (QStringList{"true", "false", "false"}));
  EXPECT_EQ(column(list.rows(), "flag"), (QStringList{"DE", "PL", ""}));
  EXPECT_FALSE(list.autoSelected());

  // Automatic mode: only the automatic row, never the location tagged "auto".
  list.bindableSelectedTag().setValue("auto");
  EXPECT_TRUE(list.autoSelected());
  EXPECT_EQ(column(list.rows(), "selected"), (QStringList{"false", "false", "false"}));

  // A tag no location has any more: nothing selected.
  list.bindableSelectedTag().setValue("gone");
  EXPECT_FALSE(list.autoSelected());
  EXPECT_EQ(column(list.rows(), "selected"), (QStringList{"false", "false", "false"}));
}

TEST(ServerListTest, TitlesAndTheAutomaticRowFollowTheLanguage) {
  ServerList list;
  list.bindableLocations().setValue({location("a", "PL", "Gdansk", "pl-1")});
  EXPECT_EQ(column(list.rows(), "title"), QStringList{"Poland · Gdansk · 1"});
  EXPECT_EQ(list.autoTitle(), QString());
  // The automatic row takes its title and flag from the location with this id; until it is set the
  // title is empty.
  list.bindableAutoExitId().setValue("a");
  EXPECT_EQ(list.autoFlag(), "PL");
  list.bindableLanguage().setValue("ru");
  EXPECT_EQ(column(list.rows(), "title"), QStringList{QString::fromUtf8("Польша · Гданьск · 1")});
  EXPECT_EQ(list.autoTitle(), QString::fromUtf8("Польша · Гданьск · 1"));
}

}  // namespace
}  // namespace karvo
