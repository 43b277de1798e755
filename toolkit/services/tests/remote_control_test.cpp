// Remote commands over the single-instance socket: a command reaching the application's listener
// and its answer (or error) going back, the errors the socket side gives itself (nobody listens,
// malformed, too long, no answer in time, nobody running), and a peer of another user refused.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QJsonArray>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <cstring>
#include <future>

#include "channel_call.h"
#include "event_channel.h"
#include "remote_command_client.h"
#include "remote_command_wire.h"
#include "remote_control_plugin.h"
#include "single_instance.h"

namespace karvo::toolkit::services {
namespace {

using remote::CommandAnswer;
using testing::kWaitMs;

class RemoteControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    instance = std::make_unique<SingleInstance>(tmp.filePath("karvo.sock"));
    ASSERT_EQ(instance->forwardToRunning({"KARVO"}), SingleInstance::Launch::running);
    auto plugin = std::make_unique<RemoteControlPlugin>();
    QObject::connect(instance.get(), &SingleInstance::commandReceived, plugin.get(),
                     &RemoteControlPlugin::deliverCommand);
    QObject::connect(plugin.get(), &RemoteControlPlugin::answered, instance.get(),
                     &SingleInstance::answerCommand);
    registry.add(std::move(plugin));
  }

  // Sends from another thread, as karvoctl would from another process, while this one serves.
  CommandAnswer ask(const QString& command, std::map<std::string, std::string> args = {}) {
    auto answer = std::async(std::launch::async, [&, args = std::move(args)] {
      return remote::sendCommand(instance->socketPath(), command, args, kWaitMs);
    });
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        kWaitMs + 1000));
    return answer.get();
  }

  // Writes `line` on a raw connection and returns what comes back before the socket closes.
  QByteArray raw(const QByteArray& line) {
    auto answer = std::async(std::launch::async, [&] {
      QLocalSocket socket;
      socket.connectToServer(instance->socketPath());
      if (!socket.waitForConnected(kWaitMs)) return QByteArray("no connection");
      socket.write(line);
      socket.waitForBytesWritten(kWaitMs);
      QByteArray got;
      while (socket.waitForReadyRead(kWaitMs)) got += socket.readAll();
      return got + socket.readAll();
    });
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        kWaitMs * 2));
    return answer.get();
  }

  Value reply(const Map& arguments) {
    return std::get<Value>(
        testing::callChannel(messenger, kRemoteControlChannel, "reply", arguments));
  }

  QTemporaryDir tmp;
  std::unique_ptr<SingleInstance> instance;
  Messenger messenger;
  PluginRegistry registry{messenger};
  EventChannel events{messenger.app(), kRemoteControlEventChannel};
};

TEST_F(RemoteControlTest, ACommandReachesTheListenerAndItsAnswerGoesBack) {
  std::vector<Value> seen;
  events.listen({.onEvent = [&](const Value& command) {
    seen.push_back(command);
    const Value id = *command.find("id");
    const std::string name = command.find("command")->asString();
    Map arguments{{"id", id}};
    if (name == "connect") {
      arguments["result"] =
          Map{{"state", "connected"}, {"sessionSeconds", 12}, {"locations", List{"de", nullptr}}};
    } else {
      arguments["error"] = Map{{"code", "unknown_location"}, {"message", "no such location"}};
    }
    MethodChannel(messenger.app(), kRemoteControlChannel)
        .invokeMethod("reply", arguments, [](const MethodResult&) {});
  }});

  const CommandAnswer connected = ask("connect", {{"location", "de"}});
  ASSERT_EQ(connected.outcome, CommandAnswer::Outcome::answered);
  EXPECT_TRUE(connected.ok);
  EXPECT_EQ(connected.result.toObject(),
            (QJsonObject{{"state", "connected"},
                         {"sessionSeconds", 12},
                         {"locations", QJsonArray{"de", QJsonValue()}}}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(*seen[0].find("args"), Value(Map{{"location", "de"}}));

  const CommandAnswer refused = ask("select", {{"location", "xx"}});
  ASSERT_EQ(refused.outcome, CommandAnswer::Outcome::answered);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.errorCode, "unknown_location");
  EXPECT_EQ(refused.errorMessage, "no such location");

  // Each command is answered once; a second answer for an id is refused.
  const MethodResult again = testing::callChannel(messenger, kRemoteControlChannel, "reply",
                                                  Map{{"id", *seen[0].find("id")}});
  EXPECT_EQ(testing::errorCode(again), "unknown_command_id");
}

TEST_F(RemoteControlTest, TheSocketAnswersWhatTheApplicationCannot) {
  // Nobody listens yet: the sender gets an answer at once instead of waiting.
  const CommandAnswer early = ask("status");
  EXPECT_EQ(early.outcome, CommandAnswer::Outcome::answered);
  EXPECT_EQ(early.errorCode, remote::kUnavailable);

  events.listen({.onEvent = [](const Value&) {}});  // takes commands, never answers
  struct Case {
    const char* name;
    QByteArray line;
    QByteArray code;
  } cases[] = {
      {"not JSON", "{command\n", remote::kBadRequest},
      {"no command name",
       R"({"args":{}})"
       "\n",
       remote::kBadRequest},
      {"a number for a name",
       R"({"command":5})"
       "\n",
       remote::kBadRequest},
      {"an argument that is no text",
       R"({"command":"connect","args":{"location":1}})"
       "\n",
       remote::kBadRequest},
      {"too long",
       R"({"command":"connect","args":{"location":")" + QByteArray(remote::kMaxCommandBytes, 'a') +
           "\"}}\n",
       remote::kBadRequest},
  };
  for (const Case& c : cases) {
    const QByteArray answer = raw(c.line);
    EXPECT_TRUE(answer.contains("\"code\":\"" + c.code + "\"")) << c.name << ": " << answer.data();
  }

  instance->setCommandTimeoutMs(300);
  const CommandAnswer late = ask("status");
  EXPECT_EQ(late.errorCode, remote::kTimeout);

  // The link form is unchanged beside the commands.
  EXPECT_EQ(raw("karvo://import?manifest=x\n"), "ok\n");
}

TEST_F(RemoteControlTest, NobodyRunningIsToldApart) {
  const CommandAnswer answer =
      remote::sendCommand(tmp.filePath("nobody.sock"), "status", {}, kWaitMs);
  EXPECT_EQ(answer.outcome, CommandAnswer::Outcome::notRunning);
}

TEST_F(RemoteControlTest, APeerOfAnotherUserIsClosedWithoutAnAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  bool commandSeen = false;
  events.listen({.onEvent = [&](const Value&) { commandSeen = true; }});
  // Open the way so that only the credential check stands between the other user and the socket.
  const QByteArray dir = QFile::encodeName(tmp.path());
  const QByteArray socketPath = QFile::encodeName(instance->socketPath());
  ASSERT_EQ(::chmod(dir.constData(), 0755), 0);
  ASSERT_EQ(::chmod(socketPath.constData(), 0777), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Plain system calls only after fork. 65534: nobody. Exit 0 only when the connection is
    // made and then closed without any answer.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath.constData(), socketPath.size());
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
    const char line[] = "{\"command\":\"connect\"}\n";
    (void)::write(fd, line, sizeof line - 1);
    const timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[64];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::_exit(got == 0 || (got < 0 && errno == ECONNRESET) ? 0 : 1);
  }
  int status = -1;
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, kWaitMs));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(commandSeen);
}

}  // namespace
}  // namespace karvo::toolkit::services
