// The statistics against the real proxy core: the steps of each second add up to the core's own
// totals, bytes moved while the stream is cut arrive with the next stream, and a core that
// started again gives no negative or invented step.
#include "traffic_meter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core_traffic.h"
#include "real_core.h"

namespace karvo::engine {
namespace {

using namespace std::chrono_literals;
using testing::CoreProcess;
using testing::EchoServer;
using testing::Relay;

// Reads the meter as the plugin's tick does, once a second, until `seconds` readings have come;
// their steps are added to `sum` and checked against the totals each carries.
void readSeconds(TrafficMeter& meter, int seconds, ClashTotals& sum, ClashTotals& totals) {
  int got = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds + 4);
  while (got < seconds && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(250ms);
    const std::optional<TrafficReading> r = meter.read();
    if (!r) continue;
    ++got;
    EXPECT_GE(r->up, 0);
    EXPECT_GE(r->down, 0);
    EXPECT_EQ(r->totalUp, totals.up + r->up);
    EXPECT_EQ(r->totalDown, totals.down + r->down);
    sum.up += r->up;
    sum.down += r->down;
    totals = {r->totalUp, r->totalDown};
  }
  ASSERT_EQ(got, seconds) << "the stream stopped sending lines";
}

TEST(TrafficMeterRealCore, TotalsStayTheCoresAcrossACutStreamAndARestart) {
  NETLAB_REQUIRE_REAL_CORE(corePath);
  const int proxyPort = testing::freePort();
  const int apiPort = testing::freePort();
  CoreProcess core(corePath, proxyPort, apiPort, "meter-secret");
  ASSERT_TRUE(core.start()) << core.error();
  EchoServer echo;
  Relay relay(apiPort);
  const ClashClient direct(apiPort, "meter-secret");

  TrafficMeter meter(ClashClient(relay.port(), "meter-secret"));
  ASSERT_TRUE(meter.begin());
  ClashTotals totals = meter.totals();
  ClashTotals sum;
  // Bytes moved between the baseline and the stream's start would be counted only by the next
  // stream's baseline; the first line shows the stream counting.
  readSeconds(meter, 1, sum, totals);
  sum = {};

  // Bytes through the core, with a connection left open (its bytes count while it lives).
  const int held = testing::socksConnect(proxyPort, echo.port());
  ASSERT_GE(held, 0);
  ASSERT_TRUE(testing::echoBytes(held, 200'000));
  readSeconds(meter, 3, sum, totals);
  {
    const ClashTotals core1 = direct.totals();
    EXPECT_EQ(totals.up, core1.up);
    EXPECT_EQ(totals.down, core1.down);
    EXPECT_GE(sum.up, 200'000);
    EXPECT_GE(sum.down, 200'000);
  }

  // The stream is cut while the core runs; a closed connection's bytes still count.
  relay.cutAll();
  const int closed = testing::socksConnect(proxyPort, echo.port());
  ASSERT_GE(closed, 0);
  ASSERT_TRUE(testing::echoBytes(closed, 300'000));
  ::close(closed);
  std::this_thread::sleep_for(1500ms);
  std::optional<TrafficReading> reading;
  for (int i = 0; i < 8 && !reading; ++i) {
    reading = meter.read();
    if (!reading) std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(reading);
  EXPECT_TRUE(meter.opened()) << "the cut stream was not replaced";
  EXPECT_GE(reading->up, 300'000);
  EXPECT_GE(reading->down, 300'000);
  totals = {reading->totalUp, reading->totalDown};
  {
    const ClashTotals core2 = direct.totals();
    EXPECT_EQ(totals.up, core2.up);
    EXPECT_EQ(totals.down, core2.down);
  }
  ::close(held);

  // The core dies: no reading can be had; once it runs again it counts from zero, and the
  // meter follows it with a step of 0, not a negative one.
  const ClashTotals before = totals;
  core.kill();
  std::this_thread::sleep_for(200ms);
  EXPECT_THROW((void)meter.read(), std::exception);
  ASSERT_TRUE(core.start()) << core.error();
  reading = meter.read();
  ASSERT_TRUE(reading);
  EXPECT_TRUE(meter.opened());
  EXPECT_EQ(reading->up, 0);
  EXPECT_EQ(reading->down, 0);
  EXPECT_LT(reading->totalUp, before.up);
  totals = {reading->totalUp, reading->totalDown};
  readSeconds(meter, 1, sum, totals);
  sum = {};
  const int again = testing::socksConnect(proxyPort, echo.port());
  ASSERT_GE(again, 0);
  ASSERT_TRUE(testing::echoBytes(again, 100'000));
  readSeconds(meter, 2, sum, totals);
  const ClashTotals core3 = direct.totals();
  EXPECT_EQ(totals.up, core3.up);
  EXPECT_EQ(totals.down, core3.down);
  EXPECT_GE(sum.up, 100'000);
  ::close(again);
}

TEST(TrafficMeterRealCore, WithoutACoreThereIsNoReadingAndNoStream) {
  TrafficMeter meter(ClashClient(testing::freePort(), ""));
  EXPECT_FALSE(meter.begin());
  EXPECT_EQ(meter.totals().up, 0);
  EXPECT_THROW((void)meter.read(), ClashError);
  EXPECT_FALSE(meter.opened());
}

}  // namespace
}  // namespace karvo::engine
