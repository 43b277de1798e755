// User preferences: forgiving reads, ordered writes, favourites, the notifier's operations and
// the QSettings-backed store, including a storage that refuses to write.
#include "prefs/user_prefs.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>

#include "../store/log_capture.h"
#include "prefs/prefs_store.h"
#include "prefs/user_prefs_notifier.h"

namespace karvo {
namespace {

using test::LogCapture;
using Strings = std::vector<std::string>;

// Returns early when an application exists, because Qt allows one per process. The arguments are
// static since QCoreApplication refers to them for as long as it lives.
void ensureApplication() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "karvo_core_prefs_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
}

// A PrefsStore in memory whose writes can be made to fail.
class MemoryPrefsStore : public PrefsStore {
 public:
  std::optional<std::string> read() override { return text; }
  void write(const std::string& next) override {
    // Counted before the failure check, so a refused write counts as an attempt too.
    ++writes;
    // Throwing before the assignment leaves the earlier document in place for the next read.
    if (failWrites) throw PrefsStoreException("write", "AccessError");
    text = next;
  }
  // Empty until the first successful write, like a storage that has never held preferences.
  std::optional<std::string> text;
  bool failWrites = false;
  int writes = 0;
};

TEST(UserPrefs, DefaultsAndOrderedDocument) {
  const UserPrefs defaults;
  EXPECT_EQ(defaults.language(), "en");
  EXPECT_EQ(defaults.location(), "auto");
  EXPECT_TRUE(defaults.favorites().empty());
  EXPECT_TRUE(defaults.motion());
  EXPECT_TRUE(defaults.ruDirect());
  EXPECT_FALSE(defaults.dataConsent());
  EXPECT_TRUE(defaults.blockOnDrop());
  // Comparing the text, not parsed values, pins the member order and the absence of whitespace.
  EXPECT_EQ(defaults.toJson(),
            R"({"language":"en","location":"auto","favorites":[],"motion":true,"ruDirect":true,)"
            R"("dataConsent":false,"blockOnDrop":true})");
  // Every field differs from its default, and the favourites are out of alphabetical order, so a
  // lost field or a sorted list would show in the text and in the round trip below.
  const UserPrefs set("ru", "de-fra", {"b", "a"}, false, false, true, false);
  EXPECT_EQ(set.toJson(),
            R"({"language":"ru","location":"de-fra","favorites":["b","a"],"motion":false,)"
            R"("ruDirect":false,"dataConsent":true,"blockOnDrop":false})");
  EXPECT_EQ(UserPrefs::fromJson(set.toJson()), set);
}

TEST(UserPrefs, ReadingFallsBackPerField) {
  struct Case {
    std::optional<std::string> text;
    UserPrefs expected;
  };
  // In the first case "de" and the empty location fall back to "en" and "auto", the number 1 and
  // the second "a" are dropped from the favourites, the string "no" leaves motion on, and the real
  // false for ruDirect is taken. One bad member does not spoil the others, but text that is not a
  // JSON object gives all defaults.
  const Case cases[] = {
      {R"({"language":"de","location":"","favorites":["a",1,"b","a"],"motion":"no",)"
       R"("ruDirect":false})",
       UserPrefs("en", "auto", {"a", "b"}, true, false, false)},
      {std::nullopt, UserPrefs()},
      {"not json", UserPrefs()},
      {"", UserPrefs()},
      {R"(["language","ru"])", UserPrefs()},
      {"\"ru\"", UserPrefs()},
      {R"({"language":"ru","location":7,"favorites":"a","motion":false,"dataConsent":"true"})",
       UserPrefs("ru", "auto", {}, false, true, false)},
      {R"({"language":"RU","dataConsent":true,"ruDirect":null})",
       UserPrefs("en", "auto", {}, true, true, true)},
      {"{\"location\":\"\xff\"}", UserPrefs()},  // not UTF-8: not JSON
      // Deeply nested members are read without exhausting the stack and then skipped.
      {R"({"language":"ru","favorites":[)" + std::string(100000, '[') + std::string(100000, ']') +
           R"(,"a"]})",
       UserPrefs("ru", "auto", {"a"}, true, true, false)},
      // A record from before the block existed reads as on; only the JSON false turns it off.
      {R"({"language":"ru","ruDirect":false,"dataConsent":true})",
       UserPrefs("ru", "auto", {}, true, false, true, true)},
      {R"({"blockOnDrop":false})", UserPrefs("en", "auto", {}, true, true, false, false)},
      {R"({"blockOnDrop":0})", UserPrefs("en", "auto", {}, true, true, false, true)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UserPrefs::fromJson(c.text), c.expected) << c.text.value_or("(none)");
  }
}

TEST(UserPrefs, ToggleFavoriteAndCopyWith) {
  const UserPrefs prefs = UserPrefs().copyWith({.favorites = Strings{"a", "b"}});
  // Each toggle returns a new value and leaves prefs as it was, so the three lines all start from
  // a, b. Removing keeps the order of the rest and adding appends; "b" was last, so toggling it
  // twice restores the list.
  EXPECT_EQ(prefs.toggleFavorite("a").favorites(), Strings{"b"});
  EXPECT_EQ(prefs.toggleFavorite("c").favorites(), (Strings{"a", "b", "c"}));
  EXPECT_EQ(prefs.toggleFavorite("b").toggleFavorite("b").favorites(), (Strings{"a", "b"}));

  const UserPrefs still("ru", "x", {"f"}, false, false, false);
  // Members not named in the initializer stay unset, which copyWith reads as "keep the current
  // value"; an explicit false, as for blockOnDrop below, is a change.
  const UserPrefs changed = still.copyWith({.location = "y", .dataConsent = true});
  EXPECT_EQ(changed, UserPrefs("ru", "y", {"f"}, false, false, true));  // motion carried over
  EXPECT_EQ(changed.copyWith({.blockOnDrop = false}),
            UserPrefs("ru", "y", {"f"}, false, false, true, false));
}

TEST(UserPrefsNotifier, OperationsApplyAtOnceAndStore) {
  ensureApplication();
  auto store = std::make_shared<MemoryPrefsStore>();
  UserPrefsNotifier notifier(UserPrefs(), store);
  int notified = 0;
  QObject::connect(&notifier, &UserPrefsNotifier::valueChanged, [&notified] { ++notified; });
  // A computed cell bound to the notifier follows it.
  QProperty<bool> consent;
  // Reading through bindableValue() inside the binding registers the notifier's value as a
  // dependency, so consent follows a change without a signal connection.
  consent.setBinding([&notifier] { return notifier.bindableValue().value().dataConsent(); });
  EXPECT_FALSE(consent.value());

  notifier.setLanguage("ru");
  notifier.setLocation("nl-ams");
  // The three toggles add nl, add de and take nl out again, which leaves only de.
  notifier.toggleFavorite("nl");
  notifier.toggleFavorite("de");
  notifier.toggleFavorite("nl");
  notifier.setRuDirect(false);
  notifier.acceptDataConsent();
  notifier.setBlockOnDrop(false);
  const UserPrefs expected("ru", "nl-ams", {"de"}, true, false, true, false);
  EXPECT_EQ(notifier.value(), expected);
  // Eight operations above, each of which changes the value, give one notification and one write
  // apiece; nothing is batched.
  EXPECT_EQ(notified, 8);
  EXPECT_TRUE(consent.value());
  EXPECT_EQ(store->writes, 8);
  EXPECT_EQ(UserPrefs::fromJson(store->text), expected);

  // No validation on set; an unknown language reads back as "en".
  notifier.setLanguage("de");
  EXPECT_EQ(notifier.value().language(), "de");
  EXPECT_EQ(UserPrefs::fromJson(store->text).language(), "en");
}

TEST(UserPrefsNotifier, FailedWriteKeepsTheChangeForThisRunOnly) {
  ensureApplication();
  auto store = std::make_shared<MemoryPrefsStore>();
  // Seeded with the defaults, so the read at the end finds a stored document without consent.
  store->text = UserPrefs().toJson();
  store->failWrites = true;
  // Has to exist before the notifier is used, or the failed write would be logged uncaptured.
  LogCapture capture;
  {
    // The inner block ends the notifier before the log is compared, so a line logged by its
    // destructor would count as well.
    UserPrefsNotifier notifier(readInitialUserPrefs(*store), store);
    notifier.acceptDataConsent();
    // The store's exception does not leave acceptDataConsent, and the new value stays in memory.
    EXPECT_TRUE(notifier.value().dataConsent());
  }
  // The whole list is compared, so the failure must be logged exactly once. The part after the
  // second colon is the exception's own text.
  EXPECT_EQ(LogCapture::lines(),
            QStringList{"prefs: write failed: prefs store: write failed (AccessError)"});
  // The next start reads what was stored before.
  EXPECT_FALSE(readInitialUserPrefs(*store).dataConsent());
}

TEST(UserPrefsNotifier, StoreMustBeSupplied) {
  ensureApplication();
  try {
    UserPrefsNotifier notifier(UserPrefs(), nullptr);
    // Reached only when the constructor did not throw; without it a missing exception would pass
    // unnoticed.
    ADD_FAILURE() << "constructed without a store";
  } catch (const std::logic_error& e) {
    EXPECT_NE(std::string(e.what()).find("prefsStoreProvider"), std::string::npos);
  }
}

TEST(SharedPreferencesPrefsStore, RoundTripsTheDocumentUnderItsKey) {
  ensureApplication();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString file = dir.filePath("prefs.ini");
  // Quotes, commas, equals signs, semicolons and backslashes can have a meaning in an INI file,
  // and \xD1\x8F is one non-ASCII letter in UTF-8; all of them must survive storage.
  const UserPrefs prefs("ru", "loc, with \"quotes\" = and ; \xD1\x8F", {"a/b", "c\\d"}, true, false,
                        true);
  {
    // The first store is gone before the file is opened again, so the later read cannot come from
    // that object's own state.
    SharedPreferencesPrefsStore store(file);
    // A file that does not exist yet reads as nothing stored, not as an error.
    EXPECT_EQ(store.read(), std::nullopt);
    store.write(prefs.toJson());
  }
  SharedPreferencesPrefsStore reopened(file);
  EXPECT_EQ(reopened.read(), prefs.toJson());
  // Reads the file without the class, fixing the key name and that the whole document sits under
  // that single key. Renaming the key would make stored preferences unreadable.
  QSettings raw(file, QSettings::IniFormat);
  EXPECT_EQ(raw.value("karvo.prefs.v1").toString().toStdString(), prefs.toJson());
  EXPECT_EQ(raw.allKeys(), QStringList{"karvo.prefs.v1"});
}

TEST(SharedPreferencesPrefsStore, UnwritableStorageRaises) {
  ensureApplication();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // The parent "directory" is a regular file: no user, root included, can create the file.
  QFile blocker(dir.filePath("blocker"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  SharedPreferencesPrefsStore store(dir.filePath("blocker/prefs.ini"));
  try {
    store.write(UserPrefs().toJson());
    ADD_FAILURE() << "write did not fail";
  } catch (const PrefsStoreException& e) {
    // The same text the in-memory store produces when its writes are made to fail, so both stores
    // report a refusal alike.
    EXPECT_STREQ(e.what(), "prefs store: write failed (AccessError)");
  }
}

}  // namespace
}  // namespace karvo
