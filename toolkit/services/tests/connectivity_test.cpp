// Connectivity: the mapping from reachability and medium to connection kinds, "check" and change
// events over the channel, and the real notifier answering with a known kind.
#include <gtest/gtest.h>

#include <set>

#include "channel_call.h"
#include "connectivity_plugin.h"
#include "event_channel.h"

namespace karvo::toolkit::services {
namespace {

using Reachability = QNetworkInformation::Reachability;
using Medium = QNetworkInformation::TransportMedium;
using testing::callChannel;

// Stands in for the system's network source so that a test decides what is reported and when. It
// starts at wifi, and each set() stores the new list before emitting changed(), so a slot that
// reads kinds() from the signal sees the new value. It emits even when the list is the same, which
// leaves dropping repeats to the plugin under test.
class FakeSource : public ConnectivitySource {
 public:
  QStringList kinds() const override { return kinds_; }
  void set(QStringList kinds) {
    kinds_ = std::move(kinds);
    emit changed();
  }

 private:
  QStringList kinds_{"wifi"};
};

TEST(ConnectivityTest, MapsReachabilityAndMediumToKinds) {
  // Being disconnected outweighs the medium: Disconnected with WiFi gives none, not wifi. Local
  // and Site reachability still name their medium, and an unknown medium gives other.
  struct Case {
    Reachability reachability;
    Medium medium;
    QStringList kinds;
  } cases[] = {
      {Reachability::Online, Medium::WiFi, {"wifi"}},
      {Reachability::Online, Medium::Ethernet, {"ethernet"}},
      {Reachability::Online, Medium::Cellular, {"mobile"}},
      {Reachability::Online, Medium::Bluetooth, {"bluetooth"}},
      {Reachability::Online, Medium::Unknown, {"other"}},
      {Reachability::Local, Medium::Ethernet, {"ethernet"}},
      {Reachability::Site, Medium::WiFi, {"wifi"}},
      {Reachability::Unknown, Medium::Unknown, {"other"}},
      {Reachability::Disconnected, Medium::WiFi, {"none"}},
      {Reachability::Disconnected, Medium::Unknown, {"none"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(connectionKindsFrom(c.reachability, c.medium), c.kinds)
        << static_cast<int>(c.reachability) << "/" << static_cast<int>(c.medium);
  }
}

TEST(ConnectivityTest, CheckAnswersNowAndListenersHearEachChangeOnce) {
  Messenger messenger;
  PluginRegistry registry(messenger);
  auto owned = std::make_unique<FakeSource>();
  // Ownership moves into the plugin on the next line, so this plain pointer is kept to drive the
  // source and is valid only as long as the plugin lives.
  FakeSource* source = owned.get();
  registry.add(std::make_unique<ConnectivityPlugin>(std::move(owned)));

  EXPECT_EQ(callChannel(messenger, kConnectivityChannel, "check"), testing::success(List{"wifi"}));

  // Declared before the channel because the callback holds a reference to it.
  std::vector<Value> events;
  EventChannel channel(messenger.app(), kConnectivityEventChannel);
  channel.listen({.onEvent = [&](const Value& v) { events.push_back(v); }});
  // Messages are handled in order: once this is answered the listener is attached.
  EXPECT_EQ(callChannel(messenger, kConnectivityChannel, "check"), testing::success(List{"wifi"}));

  source->set({"wifi"});  // no change: nothing sent
  source->set({"none"});
  source->set({"none"});  // the same list again: sent once
  source->set({"mobile"});
  // Events sent before the answer arrive before it.
  EXPECT_EQ(callChannel(messenger, kConnectivityChannel, "check"),
            testing::success(List{"mobile"}));
  EXPECT_EQ(events, (std::vector<Value>{List{"none"}, List{"mobile"}}));

  // The check after the cancel lets the cancel take effect before the source changes. The check
  // after the change gives a wrongly sent event time to arrive, so the count of 2 is not read too
  // early.
  channel.cancel();
  (void)callChannel(messenger, kConnectivityChannel, "check");
  source->set({"ethernet"});
  (void)callChannel(messenger, kConnectivityChannel, "check");
  EXPECT_EQ(events.size(), 2u);
}

TEST(ConnectivityTest, TheSystemNotifierAnswersAKnownKind) {
  Messenger messenger;
  PluginRegistry registry(messenger);
  auto owned = std::make_unique<NetworkInformationSource>();
  // Asked before the move, since owned is null afterwards.
  const bool backend = owned->hasBackend();
  registry.add(std::make_unique<ConnectivityPlugin>(std::move(owned)));
  const MethodResult r = callChannel(messenger, kConnectivityChannel, "check");
  ASSERT_TRUE(std::holds_alternative<Value>(r));
  const List& kinds = std::get<Value>(r).asList();
  ASSERT_EQ(kinds.size(), 1u);
  // The answer depends on the machine running the test, so only membership is checked; without a
  // backend it must be exactly other.
  const std::set<std::string> known{"wifi", "ethernet", "mobile", "bluetooth", "other", "none"};
  EXPECT_TRUE(known.contains(kinds[0].asString())) << kinds[0].asString();
  if (!backend) {
    EXPECT_EQ(kinds[0].asString(), "other");
  }
}

}  // namespace
}  // namespace karvo::toolkit::services
