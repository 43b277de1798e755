// Deep links: which links are accepted, the launch link, later links with their buffer, and the
// single-instance socket that carries links from a later launch to the running one.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <future>

#include "channel_call.h"
#include "deep_link_plugin.h"
#include "event_channel.h"
#include "single_instance.h"

namespace karvo::toolkit::services {
namespace {

using testing::callChannel;
using testing::kWaitMs;

TEST(DeepLinkTest, AcceptsOnlyKarvoAndOstrelLinksWithinTheBound) {
  const QString prefix = QStringLiteral("karvo://import?manifest=");
  struct Case {
    QString link;
    bool accepted;
  } cases[] = {
      {"karvo://import?manifest=https%3A%2F%2Fexample.org%2Fapp%2Fk", true},
      {"ostrel://import?manifest=x", true},
      {"KARVO://import", true},
      {prefix + QString(kMaxLinkBytes - prefix.size(), QLatin1Char('a')), true},
      {prefix + QString(kMaxLinkBytes - prefix.size() + 1, QLatin1Char('a')), false},
      {"", false},
      {"karvo", false},
      {"https://example.org/", false},
      {"file:///etc/passwd", false},
      {"karvo://import?manifest=a b", false},
      {"karvo://import\n", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isAcceptedLink(c.link), c.accepted) << c.link.left(60).toStdString();
  }
}

TEST(DeepLinkTest, TheLaunchLinkIsTheFirstAcceptedArgument) {
  EXPECT_EQ(linkFromArguments({"karvo://program-name-is-skipped", "--flag", "https://x.org",
                               "ostrel://first", "karvo://second"}),
            QStringLiteral("ostrel://first"));

  Messenger messenger;
  PluginRegistry registry(messenger);
  registry.add(std::make_unique<DeepLinkPlugin>(QStringList{"KARVO", "karvo://import?k=1"}));
  EXPECT_EQ(callChannel(messenger, kDeepLinkChannel, "getInitialLink"),
            testing::success("karvo://import?k=1"));
  // The same answer every time.
  EXPECT_EQ(callChannel(messenger, kDeepLinkChannel, "getInitialLink"),
            testing::success("karvo://import?k=1"));
  EXPECT_EQ(callChannel(messenger, kDeepLinkChannel, "nope"), MethodResult(NotImplemented{}));

  Messenger other;
  PluginRegistry otherRegistry(other);
  otherRegistry.add(std::make_unique<DeepLinkPlugin>(QStringList{"KARVO", "--verbose"}));
  EXPECT_EQ(callChannel(other, kDeepLinkChannel, "getInitialLink"), testing::success({}));
}

TEST(DeepLinkTest, LaterLinksAreBufferedUntilSomeoneListens) {
  Messenger messenger;
  PluginRegistry registry(messenger);
  auto owned = std::make_unique<DeepLinkPlugin>(QStringList{"KARVO"});
  DeepLinkPlugin* plugin = owned.get();
  registry.add(std::move(owned));

  // More links than the buffer holds, and one that is refused: the newest ones survive in order.
  const int sent = static_cast<int>(kMaxPendingLinks) + 4;
  for (int i = 0; i < sent; ++i) plugin->deliverLink(QStringLiteral("karvo://l/%1").arg(i));
  plugin->deliverLink(QStringLiteral("https://not-a-link.example/"));

  std::vector<std::string> got;
  EventChannel events(messenger.app(), kDeepLinkEventChannel);
  events.listen({.onEvent = [&](const Value& v) { got.push_back(v.asString()); }});
  ASSERT_TRUE(QTest::qWaitFor([&] { return got.size() == kMaxPendingLinks; }, kWaitMs));
  for (size_t i = 0; i < kMaxPendingLinks; ++i) {
    EXPECT_EQ(got[i], "karvo://l/" + std::to_string(sent - kMaxPendingLinks + i));
  }

  // While listening, links go straight through.
  got.clear();
  plugin->deliverLink(QStringLiteral("ostrel://live"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return got.size() == 1; }, kWaitMs));
  EXPECT_EQ(got[0], "ostrel://live");

  // After a cancel they are kept again for the next listener.
  events.cancel();
  (void)callChannel(messenger, kDeepLinkChannel, "getInitialLink");  // the cancel is through
  plugin->deliverLink(QStringLiteral("karvo://after-cancel"));
  got.clear();
  events.listen({.onEvent = [&](const Value& v) { got.push_back(v.asString()); }});
  ASSERT_TRUE(QTest::qWaitFor([&] { return got.size() == 1; }, kWaitMs));
  EXPECT_EQ(got[0], "karvo://after-cancel");
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.isValid()); }

  // Runs forwardToRunning of a second instance on another thread, as a later launch would,
  // while this thread's event loop serves the running instance.
  SingleInstance::Launch forwardFromSecondLaunch(const QStringList& arguments) {
    auto result = std::async(std::launch::async, [&] {
      SingleInstance second(path);
      return second.forwardToRunning(arguments);
    });
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        kWaitMs));
    return result.get();
  }

  // Sends raw bytes to the running instance and returns what it answered before closing.
  QByteArray rawExchange(const QByteArray& request) {
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!QTest::qWaitFor([&] { return socket.state() == QLocalSocket::ConnectedState; }, kWaitMs)) {
      return "not connected";
    }
    socket.write(request);
    QByteArray answer;
    (void)QTest::qWaitFor(
        [&] {
          answer += socket.readAll();
          return socket.state() == QLocalSocket::UnconnectedState;
        },
        kWaitMs);
    return answer + socket.readAll();
  }

  QTemporaryDir dir;
  QString path = dir.filePath("karvo.sock");
};

TEST_F(SingleInstanceTest, ASecondLaunchHandsItsLinkToTheRunningInstance) {
  SingleInstance first(path);
  ASSERT_EQ(first.forwardToRunning({"KARVO"}), SingleInstance::Launch::running);
  ASSERT_TRUE(first.isPrimary());
  QSignalSpy links(&first, &SingleInstance::linkReceived);
  QSignalSpy activations(&first, &SingleInstance::activationRequested);

  EXPECT_EQ(SingleInstance::Launch::handedOver, forwardFromSecondLaunch({"KARVO", "--x", "karvo://import?manifest=m"}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return links.size() == 1; }, kWaitMs));
  EXPECT_EQ(links[0][0].toString(), QStringLiteral("karvo://import?manifest=m"));

  // Without a link the later launch still finds the running instance and only brings it forward.
  EXPECT_EQ(SingleInstance::Launch::handedOver, forwardFromSecondLaunch({"KARVO"}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return activations.size() == 2; }, kWaitMs));
  EXPECT_EQ(links.size(), 1);
}

TEST_F(SingleInstanceTest, RefusesBadAndOverlongRequests) {
  SingleInstance first(path);
  ASSERT_EQ(first.forwardToRunning({"KARVO"}), SingleInstance::Launch::running);
  QSignalSpy links(&first, &SingleInstance::linkReceived);

  const QByteArray longest =
      "karvo://x/" + QByteArray(kMaxLinkBytes - 10, 'a');  // exactly at the bound
  struct Case {
    QByteArray request;
    QByteArray answer;
  } cases[] = {
      {longest + "\n", "ok\n"},
      {longest + "a\n", "refused\n"},
      {longest + QByteArray(100000, 'a'), "refused\n"},  // never a line end
      {"https://example.org/\n", "refused\n"},
      {"file:///etc/passwd\n", "refused\n"},
      {"karvo://\xff\xfe\n", "refused\n"},  // not UTF-8
      {"\n", "ok\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rawExchange(c.request), c.answer) << c.request.left(40).toStdString();
  }
  QTest::qWait(0);
  ASSERT_EQ(links.size(), 1);
  EXPECT_EQ(links[0][0].toString().size(), kMaxLinkBytes);
}

TEST_F(SingleInstanceTest, SilentClientsAreDroppedAndConnectionsAreBounded) {
  SingleInstance first(path);
  ASSERT_EQ(first.forwardToRunning({"KARVO"}), SingleInstance::Launch::running);
  std::vector<std::unique_ptr<QLocalSocket>> sockets;
  for (int i = 0; i <= SingleInstance::kMaxConnections; ++i) {
    sockets.push_back(std::make_unique<QLocalSocket>());
    sockets.back()->connectToServer(path);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return sockets.back()->state() == QLocalSocket::ConnectedState; }, kWaitMs));
    QTest::qWait(0);
  }
  // The one over the bound is closed at once, long before the request time-out.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return sockets.back()->state() == QLocalSocket::UnconnectedState; },
                      SingleInstance::kRequestTimeoutMs / 2));
  EXPECT_EQ(sockets.front()->state(), QLocalSocket::ConnectedState);
  // The silent ones go when their time is up.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return std::all_of(sockets.begin(), sockets.end(), [](const auto& s) {
          return s->state() == QLocalSocket::UnconnectedState;
        });
      },
      kWaitMs));
}

TEST_F(SingleInstanceTest, LeftoversOfACrashedInstanceDoNotBlockStart) {
  // A socket file nobody listens on.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const QByteArray native = QFile::encodeName(path);
  std::memcpy(addr.sun_path, native.constData(), native.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  // A lock file of a process that has ended.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  QFile lock(path + ".lock");
  ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
  lock.write(QByteArray::number(child) + "\ntoolkit_services_tests\n\n");
  lock.close();

  SingleInstance first(path);
  EXPECT_EQ(first.forwardToRunning({"KARVO"}), SingleInstance::Launch::running);
  EXPECT_TRUE(first.isPrimary());
  EXPECT_EQ(SingleInstance::Launch::handedOver, forwardFromSecondLaunch({"KARVO", "ostrel://x"}));
}

TEST_F(SingleInstanceTest, ALaunchThatCannotWinTheLockNorBeAnsweredGivesUp) {
  QLockFile held(path + ".lock");
  ASSERT_TRUE(held.tryLock(0));
  SingleInstance launch(path);
  launch.setHandOverTimeoutMs(600);
  QElapsedTimer took;
  took.start();
  EXPECT_EQ(launch.forwardToRunning({"KARVO", "karvo://x"}), SingleInstance::Launch::refused);
  EXPECT_LT(took.elapsed(), 3000);
  EXPECT_FALSE(launch.isPrimary());
  EXPECT_TRUE(launch.error().contains("does not answer")) << launch.error().toStdString();
}

TEST_F(SingleInstanceTest, AnInstanceThatCannotListenStillKeepsOthersFromStarting) {
  // No local socket can be addressed by a path this long; the lock file beside it works.
  const QString deep = dir.filePath(QString(120, QLatin1Char('d')));
  ASSERT_TRUE(QDir().mkpath(deep));
  SingleInstance first(deep + "/karvo.sock");
  EXPECT_EQ(first.forwardToRunning({"KARVO"}), SingleInstance::Launch::running);
  EXPECT_FALSE(first.isPrimary());
  SingleInstance second(first.socketPath());
  second.setHandOverTimeoutMs(300);
  EXPECT_EQ(second.forwardToRunning({"KARVO", "karvo://x"}), SingleInstance::Launch::refused);
}

}  // namespace
}  // namespace karvo::toolkit::services
