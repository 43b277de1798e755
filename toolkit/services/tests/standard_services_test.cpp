// The runner's registration: the seven services in order, each answering on its channel, a link
// from a later launch reaching the UI through the deep-link events, and a remote command reaching
// it through the remote-control events and its answer going back.
#include "standard_services.h"

#include <gtest/gtest.h>

#include <QStandardPaths>
#include <QTemporaryDir>
#include <future>

#include "app_directories_plugin.h"
#include "channel_call.h"
#include "connectivity_plugin.h"
#include "deep_link_plugin.h"
#include "event_channel.h"
#include "preferences_plugin.h"
#include "remote_command_client.h"
#include "remote_control_plugin.h"
#include "single_instance.h"
#include "url_launcher_plugin.h"

namespace karvo::toolkit::services {
namespace {

using testing::callChannel;

// Starts one instance on a temporary socket, registers the services with it and drives them from
// both ends. Plain calls go straight through the messenger's channels. The link and the command
// come in over the socket from a second thread, while this thread keeps its event loop turning so
// that the instance can take them and the events reach the listeners. The order counts: the
// instance has to run before anyone connects, and each listener is attached before its event is
// sent.
TEST(StandardServicesTest, RegistersTheSevenInOrderAndWiresLaterLinksAndCommands) {
  // Moves the standard paths to Qt's test locations, away from the user's real files. The setting
  // is process-wide, so it is switched back at the end.
  QStandardPaths::setTestModeEnabled(true);
  QTemporaryDir tmp;
  SingleInstance instance(tmp.filePath("karvo.sock"));
  // Nobody listens on the fresh path, so this launch becomes the running one. The same call from a
  // second object on that path is handed over instead.
  ASSERT_EQ(instance.forwardToRunning({"KARVO"}), SingleInstance::Launch::running);

  Messenger messenger;
  PluginRegistry registry(messenger);
  registerStandardServices(registry, {"KARVO", "karvo://launch"}, &instance);
  EXPECT_EQ(registry.names(),
            (std::vector<std::string>{"DeepLinkPlugin", "RemoteControlPlugin", "ConnectivityPlugin",
                                      "SecureStoragePlugin", "AppDirectoriesPlugin",
                                      "PreferencesPlugin", "UrlLauncherPlugin"}));
  EXPECT_EQ(callChannel(messenger, kDeepLinkChannel, "getInitialLink"),
            testing::success("karvo://launch"));
  // Only success is checked here, since the value itself depends on the machine.
  EXPECT_TRUE(std::holds_alternative<Value>(callChannel(messenger, kConnectivityChannel, "check")));
  EXPECT_TRUE(std::holds_alternative<Value>(
      callChannel(messenger, kAppDirectoriesChannel, "getTemporaryDirectory")));
  EXPECT_TRUE(std::holds_alternative<Value>(callChannel(messenger, kPreferencesChannel, "getAll")));
  EXPECT_EQ(testing::errorCode(
                callChannel(messenger, kUrlLauncherChannel, "launch", Map{{"url", "file:///"}})),
            "unsupported_scheme");

  std::vector<std::string> links;
  EventChannel events(messenger.app(), kDeepLinkEventChannel);
  events.listen({.onEvent = [&](const Value& v) { links.push_back(v.asString()); }});
  // The sender waits for its answer, so it gets a thread of its own; on this one it would block
  // the loop that serves the socket.
  auto forwarded = std::async(std::launch::async, [&] {
    SingleInstance second(instance.socketPath());
    return second.forwardToRunning({"KARVO", "ostrel://import?manifest=later"});
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return links.size() == 1; }, testing::kWaitMs));
  EXPECT_EQ(forwarded.get(), SingleInstance::Launch::handedOver);
  EXPECT_EQ(links[0], "ostrel://import?manifest=later");

  EventChannel commands(messenger.app(), kRemoteControlEventChannel);
  // Plays the UI: it returns the event's id, which ties the reply to the waiting request, and the
  // command's own name as the result, so "status" has to come back as "status".
  commands.listen({.onEvent = [&](const Value& v) {
    MethodChannel(messenger.app(), kRemoteControlChannel)
        .invokeMethod("reply", Map{{"id", *v.find("id")}, {"result", *v.find("command")}},
                      [](const MethodResult&) {});
  }});
  auto answer = std::async(std::launch::async, [&] {
    return remote::sendCommand(instance.socketPath(), "status", {}, testing::kWaitMs);
  });
  // Polls with a zero wait so that events keep running between checks. Calling get() straight away
  // would stop the loop that has to deliver the reply.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
      testing::kWaitMs));
  const remote::CommandAnswer got = answer.get();
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.result.toString(), "status");
  QStandardPaths::setTestModeEnabled(false);
}

}  // namespace
}  // namespace karvo::toolkit::services
