// The whole road with the keyboard alone, in the real window over the view states: enter a key,
// connect, open the server sheet and choose a country, disconnect, flip the block switch in the
// menu, open the report from the menu and send it. Key events go to the window, never to an item
// directly.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QQuickItem>
#include <QTest>
#include <cstdio>

#include "screen_fixture.h"

namespace karvo::screens {
namespace {

bool focused(ScreenFixture& f, const char* name) {
  auto* item = qobject_cast<QQuickItem*>(f.find(QString::fromUtf8(name)));
  return item && item->hasActiveFocus();
}

// Presses Tab until the named item has the focus (at most 30 times).
bool tabTo(ScreenFixture& f, const char* name) {
  for (int i = 0; i < 30 && !focused(f, name); ++i) {
    QTest::keyClick(f.view.get(), Qt::Key_Tab);
    ScreenFixture::settle(15);
  }
  if (!focused(f, name)) {
    QQuickItem* now = f.view->activeFocusItem();
    std::fprintf(stderr, "no focus on %s; focus is on %s (%s); item %s\n", name,
                 now ? qPrintable(now->objectName()) : "nothing",
                 now ? now->metaObject()->className() : "",
                 f.find(QString::fromUtf8(name)) ? "found" : "not found");
  }
  return focused(f, name);
}

// Types ASCII text into the window, one key at a time.
void type(ScreenFixture& f, const char* text) {
  for (const char* c = text; *c; ++c) QTest::keyClick(f.view.get(), *c);
  ScreenFixture::settle(30);
}

void press(ScreenFixture& f, Qt::Key key = Qt::Key_Return) {
  QTest::keyClick(f.view.get(), key);
  ScreenFixture::settle(60);
}

TEST(ScreensByKeyboard, KeyConnectCountryDisconnectReport) {
  ensureScreenApp();
  ScreenFixture f;
  f.subscription.present(SubscriptionSnapshot{});
  f.show(QStringLiteral("/key"));
  ASSERT_EQ(f.router->route(), QStringLiteral("/key"));

  // The key field has the focus; typing and Return check the key.
  ASSERT_TRUE(runUntil([&] { return focused(f, "keyField"); }));
  type(f, "my-access-key-2048");
  EXPECT_EQ(f.key->text(), QStringLiteral("my-access-key-2048"));
  press(f);
  ASSERT_TRUE(runUntil([&] { return f.router->route() == QStringLiteral("/"); }));
  EXPECT_EQ(f.imports, 1);

  // Home: the ball connects.
  ASSERT_TRUE(runUntil([&] { return f.home->inputEnabled(); }));
  ASSERT_TRUE(tabTo(f, "homeBall"));
  press(f);
  ASSERT_TRUE(runUntil([&] { return f.home->connected(); }));
  EXPECT_EQ(f.tunnelCalls, QStringList{QStringLiteral("connect")});

  // The country card opens the server sheet; a country is chosen there.
  ASSERT_TRUE(tabTo(f, "countryCard"));
  press(f);
  ASSERT_TRUE(runUntil([&] { return f.find(QStringLiteral("serverSheet")) != nullptr; }));
  ASSERT_TRUE(tabTo(f, "server_nl"));
  press(f);
  ASSERT_TRUE(runUntil([&] { return f.selectedTag.value() == QStringLiteral("nl-1"); }));
  press(f, Qt::Key_Escape);
  EXPECT_TRUE(
      runUntil([&] { return f.home->cardTitle().startsWith(QStringLiteral("Netherlands")); }));

  // The ball again: disconnect.
  ASSERT_TRUE(tabTo(f, "homeBall"));
  press(f, Qt::Key_Space);
  ASSERT_TRUE(runUntil([&] { return !f.home->connected(); }));
  EXPECT_EQ(f.tunnelCalls.last(), QStringLiteral("disconnect"));

  // The menu leads to the report; the comment is typed and sent.
  ASSERT_TRUE(tabTo(f, "menuButton"));
  press(f);
  ASSERT_TRUE(runUntil([&] { return f.find(QStringLiteral("menuReport")) != nullptr; }));
  // The block switch turns the stored preference off and on again.
  ASSERT_TRUE(f.prefs->value().blockOnDrop());
  ASSERT_TRUE(tabTo(f, "menuBlockOnDrop"));
  press(f, Qt::Key_Return);
  EXPECT_FALSE(f.prefs->value().blockOnDrop());
  EXPECT_FALSE(f.shell->blockOnDrop());
  press(f, Qt::Key_Return);
  EXPECT_TRUE(f.prefs->value().blockOnDrop());
  ASSERT_TRUE(tabTo(f, "menuReport"));
  press(f);
  ASSERT_TRUE(runUntil([&] { return f.router->route() == QStringLiteral("/report"); }));
  ASSERT_TRUE(tabTo(f, "reportComment"));
  type(f, "drops often");
  EXPECT_EQ(f.report->comment(), QStringLiteral("drops often"));
  ASSERT_TRUE(tabTo(f, "report-send"));
  press(f);
  ASSERT_TRUE(runUntil([&] { return f.report->state() == ReportScreenState::Sent; }));
  EXPECT_EQ(f.reportComments, QStringList{QStringLiteral("drops often")});

  // Escape leaves the report for home.
  press(f, Qt::Key_Escape);
  EXPECT_TRUE(runUntil([&] { return f.router->route() == QStringLiteral("/"); }));
}

}  // namespace
}  // namespace karvo::screens
