// The tray icon over a private message bus (a dbus-daemon this test starts) with a stand-in
// StatusNotifierWatcher and the calls a tray host makes: registration (also when the watcher
// comes later), the tunnel's state in the tool tip, Activate, and the menu's items and clicks.
#include "features/tray/tray_icon.h"

#include <gtest/gtest.h>

#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QUuid>
#include <functional>

#include "support/private_bus.h"

namespace karvo::tray {
namespace {

using tunnel_test::PrivateBus;

void ensureApp() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "karvo_tray_tests";
  static char* argv[] = {name, nullptr};
  new QGuiApplication(argc, argv);  // kept to the end of the process
}

bool waitUntil(const std::function<bool()>& done) {
  QDeadlineTimer deadline(5000);
  while (!done() && !deadline.hasExpired())
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

// What a desktop's tray runs: it keeps the names of the items registered with it.
class StandInWatcher : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")

 public:
  QStringList items;

 public slots:  // NOLINT: D-Bus method
  void RegisterStatusNotifierItem(const QString& service) { items.append(service); }
};

// Counts a D-Bus signal the host receives.
class SignalCounter : public QObject {
  Q_OBJECT

 public:
  int count_ = 0;

 public slots:
  void count() { ++count_; }
};

// The tray's bus connection and the host's, each its own client of the private bus.
class TrayIconTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ensureApp(); }
  void SetUp() override {
    ASSERT_FALSE(bus.address().isEmpty());
    const QString id = QUuid::createUuid().toString(QUuid::Id128);
    trayName = "tray-" + id;
    hostName = "host-" + id;
    icon = std::make_unique<TrayIcon>(QDBusConnection::connectToBus(bus.address(), trayName));
    host =
        std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(bus.address(), hostName));
    ASSERT_TRUE(host->isConnected());
  }
  void TearDown() override {
    icon.reset();
    host.reset();
    QDBusConnection::disconnectFromBus(trayName);
    QDBusConnection::disconnectFromBus(hostName);
  }

  bool startWatcher() {
    return host->registerObject("/StatusNotifierWatcher", &watcher,
                                QDBusConnection::ExportAllSlots) &&
           host->registerService("org.kde.StatusNotifierWatcher");
  }

  // Calls the tray from the host without blocking this thread (the tray answers on it).
  QDBusMessage call(const QString& path, const QString& interface, const QString& method,
                    const QVariantList& arguments = {}) {
    QDBusMessage message =
        QDBusMessage::createMethodCall(icon->serviceName(), path, interface, method);
    message.setArguments(arguments);
    QDBusPendingCall pending = host->asyncCall(message, 5000);
    waitUntil([&] { return pending.isFinished(); });
    return pending.reply();
  }
  QVariant property(const QString& path, const QString& interface, const QString& name) {
    const QDBusMessage reply = call(path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                    QStringLiteral("Get"), {interface, name});
    if (reply.type() != QDBusMessage::ReplyMessage) return {};
    return reply.arguments().value(0).value<QDBusVariant>().variant();
  }
  ToolTip toolTip() {
    ToolTip tip;
    const QVariant value = property("/StatusNotifierItem", "org.kde.StatusNotifierItem", "ToolTip");
    value.value<QDBusArgument>() >> tip;
    return tip;
  }
  MenuLayout menu() {
    const QDBusMessage reply =
        call("/MenuBar", "com.canonical.dbusmenu", "GetLayout", {0, -1, QStringList()});
    MenuLayout layout;
    if (reply.arguments().size() == 2) reply.arguments().at(1).value<QDBusArgument>() >> layout;
    return layout;
  }
  void click(int id) {
    call("/MenuBar", "com.canonical.dbusmenu", "Event",
         {id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u});
  }

  PrivateBus bus;
  QString trayName;
  QString hostName;
  std::unique_ptr<TrayIcon> icon;
  std::unique_ptr<QDBusConnection> host;
  StandInWatcher watcher;
};

TEST_F(TrayIconTest, RegistersWithTheWatcherNowOrWhenItAppears) {
  // No tray yet: the item is published and simply not shown.
  ASSERT_TRUE(icon->start());
  EXPECT_EQ(property("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Id").toString(),
            "karvo");
  EXPECT_FALSE(icon->shown());

  // The desktop's tray starts later: the item registers with it.
  ASSERT_TRUE(startWatcher());
  ASSERT_TRUE(waitUntil([&] { return icon->shown(); }));
  EXPECT_EQ(watcher.items, QStringList{icon->serviceName()});
  EXPECT_EQ(property("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Menu")
                .value<QDBusObjectPath>()
                .path(),
            "/MenuBar");
  // The application's icon is there for trays that take pixmaps.
  IconPixmaps pixmaps;
  property("/StatusNotifierItem", "org.kde.StatusNotifierItem", "IconPixmap")
          .value<QDBusArgument>() >>
      pixmaps;
  ASSERT_FALSE(pixmaps.isEmpty());
  EXPECT_EQ(pixmaps.first().argb.size(), pixmaps.first().width * pixmaps.first().height * 4);
}

TEST_F(TrayIconTest, ToolTipFollowsTheTunnelAndTellsTheHost) {
  ASSERT_TRUE(startWatcher());
  ASSERT_TRUE(icon->start());
  SignalCounter told;
  ASSERT_TRUE(host->connect(icon->serviceName(), "/StatusNotifierItem",
                            "org.kde.StatusNotifierItem", "NewToolTip", &told, SLOT(count())));

  EXPECT_EQ(toolTip().title, "KARVO");
  EXPECT_EQ(toolTip().description, "Disconnected");
  const std::pair<TunnelState, const char*> states[] = {
      {TunnelState::connecting, "Connecting…"},     {TunnelState::connected, "Connected"},
      {TunnelState::reconnecting, "Reconnecting…"}, {TunnelState::error, "Connection failed"},
      {TunnelState::disconnected, "Disconnected"},
  };
  for (const auto& [state, text] : states) {
    icon->setTunnelState(state);
    EXPECT_EQ(toolTip().description, QString::fromUtf8(text));
  }
  EXPECT_TRUE(waitUntil([&] { return told.count_ == 5; })) << told.count_;
}

TEST_F(TrayIconTest, ActivateShowsAndTheMenuReachesTheTunnel) {
  ASSERT_TRUE(icon->start());
  QStringList requests;
  QObject::connect(icon.get(), &TrayIcon::showRequested, [&] { requests << "show"; });
  QObject::connect(icon.get(), &TrayIcon::connectRequested, [&] { requests << "connect"; });
  QObject::connect(icon.get(), &TrayIcon::disconnectRequested, [&] { requests << "disconnect"; });
  QObject::connect(icon.get(), &TrayIcon::quitRequested, [&] { requests << "quit"; });

  call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", {10, 10});
  EXPECT_EQ(requests, QStringList{"show"});

  // Disconnected: Connect is offered, Disconnect is not.
  MenuLayout layout = menu();
  ASSERT_EQ(layout.children.size(), 5);
  auto child = [&](int index) { return qdbus_cast<MenuLayout>(layout.children.at(index)); };
  EXPECT_EQ(child(0).properties.value("label").toString(), "Show KARVO");
  EXPECT_EQ(child(1).properties.value("label").toString(), "Connect");
  EXPECT_TRUE(child(1).properties.value("visible").toBool());
  EXPECT_FALSE(child(2).properties.value("visible").toBool());
  EXPECT_EQ(child(3).properties.value("type").toString(), "separator");
  EXPECT_EQ(child(4).properties.value("label").toString(), "Quit");

  requests.clear();
  click(TrayIcon::Connect);
  click(TrayIcon::Disconnect);  // not offered while disconnected: ignored
  EXPECT_EQ(requests, QStringList{"connect"});

  // Connected: the menu changes and the host is told to read it again.
  const uint before = icon->revision();
  icon->setTunnelState(TunnelState::connected);
  EXPECT_GT(icon->revision(), before);
  layout = menu();
  ASSERT_EQ(layout.children.size(), 5);
  EXPECT_FALSE(child(1).properties.value("visible").toBool());
  EXPECT_TRUE(child(2).properties.value("visible").toBool());
  requests.clear();
  click(TrayIcon::Disconnect);
  click(TrayIcon::Quit);
  EXPECT_EQ(requests, (QStringList{"disconnect", "quit"}));
}

}  // namespace
}  // namespace karvo::tray

#include "tray_icon_test.moc"
