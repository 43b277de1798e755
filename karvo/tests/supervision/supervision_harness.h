// The supervisors over the scripted engine and the manual scheduler: a real tunnel controller, a
// catalog whose refreshes are counted, and exits that a test takes down and brings back. The
// exits probe answers from that state as the core's delay tests would; time moves only through
// pass().
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/fake_tunnel_engine.h"
#include "state/tunnel_controller.h"
#include "supervision/supervisors.h"
#include "support/tunnel_test_support.h"

namespace karvo {
namespace testing {

using Json = nlohmann::ordered_json;
using tunnel_test::MemoryPrefsStore;
using tunnel_test::ScriptedConnectivity;
using namespace std::chrono_literals;

inline void ensureEventLoop() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "karvo_supervision_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
}

// Delivers queued events (the engine's statuses) until none are left, boundedly.
inline void deliver() {
  for (int i = 0; i < 20; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

struct Harness {
  // `confirmConnects`: the watchdog judges each start that connects at once, as in the app; off,
  // only the checks a test runs (or the tick) judge.
  explicit Harness(bool confirmConnects = false) {
    ensureEventLoop();
    monitor = std::make_unique<ConnectivityNetworkMonitor>(connectivity);
    prefs = std::make_unique<UserPrefsNotifier>(UserPrefs(), prefsStore);
    TunnelControllerParts parts;
    parts.engine = &engine;
    parts.network = monitor.get();
    parts.prefs = prefs.get();
    parts.journal = &journal;
    parts.scheduler = &scheduler;
    parts.manifest = [this] { return snapshot.manifest; };
    parts.nat64Discovery = []() -> QCoro::Task<std::optional<Nat64Prefix>> {
      co_return std::nullopt;
    };
    parts.catalogAddresses = []() -> QCoro::Task<std::vector<std::string>> {
      co_return std::vector<std::string>{};
    };
    parts.clashApiSecret = std::string(32, 's');
    controller = std::make_unique<TunnelController>(std::move(parts));
    snapshot.phase = SubscriptionPhase::ready;
    snapshot.manifest = tunnel_test::twoLocationManifest();
    startsConnect();

    SupervisorParts sp;
    sp.controller = controller.get();
    sp.network = monitor.get();
    sp.prefs = prefs.get();
    sp.journal = &journal;
    sp.scheduler = &scheduler;
    sp.foreground = &foreground;
    sp.confirmConnects = confirmConnects;
    supervision::CatalogAccess catalog;
    catalog.refresh = [this](std::chrono::milliseconds budget) -> QCoro::Task<> {
      refreshBudgets.push_back(budget);
      if (onRefresh) onRefresh();
      co_return;
    };
    catalog.snapshot = [this] { return snapshot; };
    sp.catalog = catalog;
    sp.exitsProbe = [this](std::string tag) -> QCoro::Task<PathHealthReport> {
      probed.push_back(tag);
      PathHealthReport report = reportFor(tag);
      if (afterProbe) afterProbe();
      co_return report;
    };
    sp.exitReachable = [this](AppManifest) -> QCoro::Task<bool> {
      reachabilityAskedAt.push_back(scheduler.now());
      co_return serversReachable;
    };
    sp.currentExit = [this](std::string) -> QCoro::Task<std::optional<std::string>> {
      ++leafAsked;
      co_return autoLeaf;
    };
    supervisors = std::make_unique<Supervisors>(std::move(sp));
  }

  ~Harness() {
    supervisors.reset();
    controller.reset();
  }

  // What the core's delay tests and the health transfers would say with the exits as they are.
  [[nodiscard]] PathHealthReport reportFor(const std::string& tag) const {
    if (verdict) return PathHealthReport{PathHealth::unknown, *verdict, {}, std::nullopt};
    std::vector<std::string> behind = {tag};
    if (tag == "auto") behind = {"de-1", "nl-1"};
    for (const std::string& exit : behind) {
      if (!dead.count(exit)) {
        return PathHealthReport{aliveHealth, ExitsVerdict::alive, {}, exit};
      }
    }
    return PathHealthReport{PathHealth::unreachable, ExitsVerdict::allDead, {}, behind.front()};
  }
  void killAll() { dead = {"de-1", "nl-1"}; }

  // Starts from now on report connecting, then connected since the moment of the start.
  void startsConnect() {
    startsFail = false;
    engine.startPublishes = {TunnelStatus{TunnelState::connecting, std::nullopt, std::nullopt},
                             TunnelStatus{TunnelState::connected, std::nullopt, scheduler.now()}};
  }
  void startsFailWith(const std::string& error) {
    startsFail = true;
    engine.startPublishes = {TunnelStatus{TunnelState::connecting, std::nullopt, std::nullopt},
                             TunnelStatus{TunnelState::error, error, std::nullopt}};
  }

  // The user's connect, delivered until the controller settles.
  void userConnect() {
    running.push_back(controller->connect(true));
    deliver();
  }

  // Moves time by `by` in one-second steps, delivering the engine's events at each step.
  void pass(std::chrono::milliseconds by) {
    for (std::chrono::milliseconds done{0}; done < by;) {
      const std::chrono::milliseconds step = std::min<std::chrono::milliseconds>(1s, by - done);
      scheduler.advance(step);
      deliver();
      done += step;
    }
  }

  [[nodiscard]] size_t count(const std::string& call) const {
    return static_cast<size_t>(std::count(engine.calls.begin(), engine.calls.end(), call));
  }
  [[nodiscard]] std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const JournalEntry& entry : journal.entries()) {
      out.push_back(std::string(eventLevelName(entry.level)) + " " + entry.msg);
    }
    return out;
  }
  [[nodiscard]] bool logged(const std::string& line) const {
    const std::vector<std::string> all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  [[nodiscard]] TunnelState state() const { return controller->tunnelState().state; }
  TunnelWatchdog& watchdog() { return supervisors->watchdog(); }
  AutoReturn& autoReturn() { return supervisors->autoReturn(); }

  FakeTunnelEngine engine;
  ManualScheduler scheduler;
  EventJournal journal;
  std::shared_ptr<ScriptedConnectivity> connectivity = std::make_shared<ScriptedConnectivity>();
  std::shared_ptr<MemoryPrefsStore> prefsStore = std::make_shared<MemoryPrefsStore>();
  std::unique_ptr<ConnectivityNetworkMonitor> monitor;
  std::unique_ptr<UserPrefsNotifier> prefs;
  std::unique_ptr<TunnelController> controller;
  ForegroundSignal foreground;
  std::unique_ptr<Supervisors> supervisors;
  std::vector<QCoro::Task<>> running;

  SubscriptionSnapshot snapshot;
  std::set<std::string> dead;
  PathHealth aliveHealth = PathHealth::healthy;
  std::optional<ExitsVerdict> verdict;  // forces the exits verdict (health unknown)
  std::function<void()> afterProbe;
  std::function<void()> onRefresh;
  bool serversReachable = false;
  bool startsFail = false;
  std::optional<std::string> autoLeaf;
  int leafAsked = 0;
  std::vector<std::string> probed;
  std::vector<std::chrono::milliseconds> refreshBudgets;
  std::vector<QDateTime> reachabilityAskedAt;
};

}  // namespace testing
}  // namespace karvo
