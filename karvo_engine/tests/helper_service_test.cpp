// The registration decision procedure against a fake registration, the Linux answers, and the
// responsiveness wait against a real socket.
#include "helper_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace karvo::engine {
namespace {

using namespace std::chrono_literals;

// Keeps the order of the calls as well as their effect, so a test can tell a renewal (unregister,
// then register) from a plain registration.
class FakeRegistration : public HelperRegistration {
 public:
  RegistrationStatus state = RegistrationStatus::notRegistered;
  RegistrationStatus stateAfterRegister = RegistrationStatus::enabled;
  std::optional<std::string> registerError;
  std::optional<std::string> unregisterError;
  std::vector<std::string> calls;

  RegistrationStatus status() override {
    calls.emplace_back("status");
    return state;
  }
  std::optional<std::string> registerService() override {
    calls.emplace_back("register");
    // The new state applies even when an error is set, since the procedure reads the status again
    // after registering. A case can thus pair "denied" with requiresApproval and expect the
    // settings to open.
    state = stateAfterRegister;
    return registerError;
  }
  // Joining the thread at once means the completion has run by the time this returns. It still
  // runs on a foreign thread, but the whole procedure stays synchronous for the test.
  void unregisterService(std::function<void(std::optional<std::string>)> completion) override {
    calls.emplace_back("unregister");
    // A failed unregistration leaves the state as it was, so the service still counts as enabled.
    if (!unregisterError) state = RegistrationStatus::notRegistered;
    // The platform answers on a thread of its own.
    std::thread([completion, e = unregisterError] { completion(e); }).join();
  }
};

struct Outcome {
  // Stays empty if the callback never runs, which keeps "no answer" apart from the answer false.
  std::optional<bool> ready;
  int settingsOpened = 0;
  std::vector<std::string> log;
};

// The callbacks write to a local by reference and the result is returned straight after prepare(),
// so this fits only a procedure that has finished by then, as it has with the fake above.
Outcome decide(FakeRegistration& registration, bool responds) {
  Outcome o;
  HelperService::prepare(
      registration, [&] { return responds; }, [&] { ++o.settingsOpened; },
      [&](bool ready) { o.ready = ready; },
      [&](const std::string& line) { o.log.push_back(line); });
  return o;
}

TEST(HelperServiceTest, LinuxNeedsNoRegistration) {
  EXPECT_FALSE(HelperService::isBundled());
  std::optional<bool> ready;
  // The answer has to come within the call itself: no event loop runs here, and an empty optional
  // would not equal true.
  HelperService::prepare([&](bool r) { ready = r; });
  EXPECT_EQ(ready, true);
}

TEST(HelperServiceTest, DecisionProcedure) {
  struct Case {
    const char* name;
    RegistrationStatus state;
    bool responds;
    RegistrationStatus afterRegister;
    std::optional<std::string> registerError;
    std::optional<std::string> unregisterError;
    bool ready;
    int settings;
    std::vector<std::string> calls;
    std::vector<std::string> log;
  };
  using S = RegistrationStatus;
  // "Enabled but silent, renewed" runs like this: status says enabled, the probe gets no answer,
  // unregister and register follow, and the second status says enabled, so the result is ready
  // without opening the settings. If unregister fails instead, the procedure stops there, logs the
  // reason and opens the settings once.
  const Case cases[] = {
      {"approval pending",
       S::requiresApproval,
       false,
       S::enabled,
       {},
       {},
       false,
       1,
       {"status"},
       {}},
      {"registers",
       S::notRegistered,
       false,
       S::enabled,
       {},
       {},
       true,
       0,
       {"status", "register", "status"},
       {}},
      {"not found registers",
       S::notFound,
       false,
       S::enabled,
       {},
       {},
       true,
       0,
       {"status", "register", "status"},
       {}},
      {"register fails",
       S::notRegistered,
       false,
       S::requiresApproval,
       "denied",
       {},
       false,
       1,
       {"status", "register", "status"},
       {"karvo: helper registration: denied"}},
      {"enabled and answering", S::enabled, true, S::enabled, {}, {}, true, 0, {"status"}, {}},
      {"enabled but silent, renewed",
       S::enabled,
       false,
       S::enabled,
       {},
       {},
       true,
       0,
       {"status", "unregister", "register", "status"},
       {}},
      {"enabled but silent, unregister fails",
       S::enabled,
       false,
       S::enabled,
       {},
       "busy",
       false,
       1,
       {"status", "unregister"},
       {"karvo: helper unregister for recovery: busy"}},
  };
  for (const Case& c : cases) {
    // A new fake for each case, because both its state and its list of calls carry over from one
    // call to the next.
    FakeRegistration r;
    r.state = c.state;
    r.stateAfterRegister = c.afterRegister;
    r.registerError = c.registerError;
    r.unregisterError = c.unregisterError;
    const Outcome o = decide(r, c.responds);
    EXPECT_EQ(o.ready, c.ready) << c.name;
    EXPECT_EQ(o.settingsOpened, c.settings) << c.name;
    EXPECT_EQ(r.calls, c.calls) << c.name;
    EXPECT_EQ(o.log, c.log) << c.name;
  }
}

TEST(HelperServiceTest, RespondsWaitsWithTriesAndGivesUp) {
  int sleeps = 0;
  const auto t0 = std::chrono::steady_clock::now();
  // The sleep is passed in so that the test can count the tries. Three to five sleeps within 350
  // ms leave room for pauses of about 100 ms and some scheduling delay.
  EXPECT_FALSE(HelperService::helperResponds("/tmp/karvo-no-such/helper.sock", 350ms,
                                             [&](std::chrono::milliseconds d) {
                                               ++sleeps;
                                               std::this_thread::sleep_for(d);
                                               // True means the full pause was slept and the wait
                                               // may go on; false means it should end.
                                               return true;
                                             }));
  EXPECT_GE(sleeps, 3);
  EXPECT_LE(sleeps, 5);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  // A sleep that gives up ends the wait after the one try.
  EXPECT_FALSE(HelperService::helperResponds("/tmp/karvo-no-such/helper.sock", 10s,
                                             [](std::chrono::milliseconds) { return false; }));
}

}  // namespace
}  // namespace karvo::engine
