// The desktop's signals over a private message bus (a dbus-daemon this test starts): the end of a
// system sleep from PrepareForSleep, and the drop and return notifications reaching a
// notification service; without a service or without a bus nothing fails.
#include <gmock/gmock.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QProcess>
#include <QUuid>

#include "notification_service.h"
#include "supervision/desktop_notifier.h"
#include "supervision/sleep_watcher.h"
#include "supervision_harness.h"
#include "support/private_bus.h"

namespace karvo {
namespace {

using tunnel_test::PrivateBus;

using testing::deliver;
using testing::Harness;
using namespace std::chrono_literals;

bool waitUntil(const std::function<bool()>& done) {
  QDeadlineTimer deadline(5000);
  while (!done() && !deadline.hasExpired())
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

TEST(SleepWatcher, TheEndOfASleepIsAWakeUp) {
  testing::ensureEventLoop();
  PrivateBus bus;
  ASSERT_FALSE(bus.address().isEmpty());
  SleepWatcher watcher(bus.address());
  ASSERT_TRUE(watcher.listening());
  int woke = 0;
  QObject::connect(&watcher, &SleepWatcher::wokeUp, [&] { ++woke; });

  const QString name = "sender-" + QUuid::createUuid().toString(QUuid::Id128);
  {
    QDBusConnection sender = QDBusConnection::connectToBus(bus.address(), name);
    for (bool starting : {true, false}) {
      QDBusMessage signal = QDBusMessage::createSignal(
          "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep");
      signal << starting;
      ASSERT_TRUE(sender.send(signal));
    }
  }
  EXPECT_TRUE(waitUntil([&] { return woke == 1; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(woke, 1);  // going to sleep is not a wake-up
  QDBusConnection::disconnectFromBus(name);
}

TEST(DesktopNotifier, DropAndReturnReachTheNotificationService) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().isEmpty());
  Harness h;
  const QString name = "service-" + QUuid::createUuid().toString(QUuid::Id128);
  SupervisionNotificationService service;
  {
    QDBusConnection connection = QDBusConnection::connectToBus(bus.address(), name);
    ASSERT_TRUE(connection.registerService("org.freedesktop.Notifications"));
    ASSERT_TRUE(connection.registerObject("/org/freedesktop/Notifications", &service,
                                          QDBusConnection::ExportAllSlots));
  }
  DesktopNotifier notifier(*h.supervisors, bus.address());

  h.userConnect();
  h.engine.publish(TunnelStatus{TunnelState::error, "the core exited", std::nullopt});
  deliver();
  ASSERT_TRUE(waitUntil([&] { return service.shown.size() == 1; }));
  EXPECT_EQ(service.shown[0].summary, DesktopNotifier::droppedTitle());
  EXPECT_EQ(service.shown[0].replaces, 0u);

  // A failed try raises the give-up flag again: still the same drop, no second notification.
  h.pass(60s);
  h.serversReachable = true;
  h.pass(120s);
  ASSERT_TRUE(waitUntil([&] { return service.shown.size() == 2; }));
  EXPECT_EQ(service.shown[1].summary, DesktopNotifier::returnedTitle());
  EXPECT_EQ(service.shown[1].body, DesktopNotifier::returnedBody());
  EXPECT_EQ(service.shown[1].replaces, 41u);  // replaces the drop's notification
  QDBusConnection::disconnectFromBus(name);
}

TEST(DesktopNotifier, NoServiceAndNoBusAreHarmless) {
  PrivateBus bus;
  Harness h;
  DesktopNotifier withoutService(*h.supervisors, bus.address());
  DesktopNotifier withoutBus(*h.supervisors, "unix:path=/nonexistent/karvo-test-bus");
  SleepWatcher noLogind("unix:path=/nonexistent/karvo-test-bus");
  EXPECT_FALSE(noLogind.listening());
  h.userConnect();
  h.engine.publish(TunnelStatus{TunnelState::error, "the core exited", std::nullopt});
  deliver();
  h.pass(2s);
  EXPECT_TRUE(h.autoReturn().active());
}

}  // namespace
}  // namespace karvo
