// Links reaching the app: which are routed, which may be submitted without the user.
#include "features/shell/shell_state.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include "prefs/user_prefs_notifier.h"

namespace karvo {
namespace {

// Exercises the shell state over real preference, startup and entry notifiers, with a store that
// keeps the written text in memory so that a test can look at it. An import link goes through one
// call that ends a running entry, asks the given callback to navigate and keeps the link pending
// until it is taken. Language and motion settings are read back from the shell after each change.
class MemoryPrefs final : public PrefsStore {
 public:
  std::optional<std::string> read() override { return text; }
  void write(const std::string& t) override { text = t; }
  std::optional<std::string> text;
};

TEST(ShellStateTest, OnlyTheBuildsOwnCatalogHostsAreSubmittedByThemselves) {
  // The development build's catalog is https://localhost:8443/app/ with its mirror.
  EXPECT_TRUE(ShellState::isOwnCatalogLink("karvo://import?manifest=https://localhost:8443/app/k1"));
  EXPECT_TRUE(ShellState::isOwnCatalogLink(
      "ostrel://import?manifest=https://127-0-0-1.mirror.karvo.test:8444/app/k1"));
  // A foreign host fails, and so does the right host and port over plain http below: the scheme
  // counts as well.
  EXPECT_FALSE(ShellState::isOwnCatalogLink("karvo://import?manifest=https://evil.example/app/k"));
  EXPECT_FALSE(ShellState::isOwnCatalogLink("karvo://import?manifest=http://localhost:8443/app/k"));
  EXPECT_FALSE(ShellState::isOwnCatalogLink("karvo://import"));
}

TEST(ShellStateTest, ImportLinksCancelTheEntryAndGoToTheKeyScreenOthersChangeNothing) {
  auto store = std::make_shared<MemoryPrefs>();
  UserPrefsNotifier prefs(UserPrefs(), store);
  StartupNotifier startup;
  EntryNotifier entry;
  ShellState shell(prefs, startup, entry);
  QStringList went;
  const auto go = [&](const QString& path) { went << path; };

  // The address is on the build's own catalog, but it is no import link, so nothing is routed or
  // kept.
  shell.openImport("https://localhost:8443/app/k1", go);
  EXPECT_TRUE(went.isEmpty());
  EXPECT_EQ(shell.pendingImportLink(), QString());

  // The entry must be under way here, or the check for Idle below would pass without any
  // cancelling.
  entry.beginGrowing();
  shell.openImport("karvo://import?manifest=https://evil.example/app/k", go);
  EXPECT_EQ(went, QStringList{"/key"});
  EXPECT_EQ(entry.phase(), EntryNotifier::Idle);
  EXPECT_EQ(shell.pendingImportLink(), "karvo://import?manifest=https://evil.example/app/k");
  EXPECT_FALSE(shell.pendingImportTrusted());  // waits for the user to press Connect

  // The scheme matches in upper case too, and the new link replaces the one still pending, along
  // with its answer on submitting without the user.
  shell.openImport("OSTREL://import?manifest=https://localhost:8443/app/k2", go);
  EXPECT_TRUE(shell.pendingImportTrusted());
  shell.takePendingImport();
  EXPECT_EQ(shell.pendingImportLink(), QString());
}

TEST(ShellStateTest, LanguageAndMotionFollowThePreferences) {
  auto store = std::make_shared<MemoryPrefs>();
  UserPrefsNotifier prefs(UserPrefs(), store);
  StartupNotifier startup;
  EntryNotifier entry;
  ShellState shell(prefs, startup, entry);
  QStringList applied;
  // Installing the applier already calls it with the current language, which is the first "en" in
  // the list checked below.
  shell.setLanguageApplier([&](const QString& code) { applied << code; });
  shell.setLanguage("ru");
  EXPECT_EQ(shell.language(), "ru");
  EXPECT_EQ(shell.servers()->rows().size(), 0);
  EXPECT_NE(store->text.value_or("").find("\"ru\""), std::string::npos);  // kept in the prefs
  shell.setLanguage("de");  // anything else shows English
  EXPECT_EQ(shell.language(), "en");
  EXPECT_EQ(applied, (QStringList{"en", "ru", "en"}));

  EXPECT_TRUE(shell.motion());
  shell.setReducedMotion(true);
  EXPECT_FALSE(shell.motion());
}

}  // namespace
}  // namespace karvo
