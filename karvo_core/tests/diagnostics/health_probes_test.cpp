// The health probes against the fake core (a real process serving the control API), loopback
// exits that the tests take down, and the catalog test server's connectivity check: the verdict
// table, the leaf the automatic group picked, the path health table and the text forms. Time
// limits run on the manual scheduler, so a silent server costs no real waiting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async/blocking_wait.h"
#include "async/scheduler.h"
#include "diagnostics/bounded_http_transfer.h"
#include "diagnostics/clash_api_client.h"
#include "diagnostics/clash_exits_probe.h"
#include "diagnostics/latency_probe.h"
#include "diagnostics/path_health_probe.h"
#include "foreign_listener.h"
#include "probe_servers.h"

namespace karvo {
namespace {

using namespace karvo::testing;
using std::chrono::seconds;

// The fake core is started with this value and the probes send it by default, so a test of refusal
// has to pass a different one.
constexpr char kSecret[] = "0123456789abcdefghijklmnopqrstuv";

QUrl checkUrl(uint16_t port) {
  return QUrl(QStringLiteral("https://127.0.0.1:%1/generate_204").arg(port));
}

// Wraps a transfer so that a test can see when it has ended without taking its result. The count
// rises after the inner task completes; the counter is held by pointer and must outlive the
// returned task.
QCoro::Task<TransferOutcome> countDone(QCoro::Task<TransferOutcome> transfer, int* finished) {
  TransferOutcome outcome = co_await std::move(transfer);
  ++*finished;
  co_return outcome;
}

// The two servers are shared by the suite because they are costly to start, while the scheduler is
// new for each test. Exits that a test takes down are therefore shared state and must be brought
// up again.
class HealthProbes : public ::testing::Test {
 protected:
  // The catalog server comes first, since the fake core needs the ports of its exits. The map is
  // sorted by key, so exitA and exitB are its two smallest names.
  static void SetUpTestSuite() {
    ensureEventLoop();
    catalog = new CatalogServer();
    const std::map<std::string, uint16_t> exits = catalog->exits();
    ASSERT_GE(exits.size(), 2u);
    exitA = exits.begin()->first;
    exitB = std::next(exits.begin())->first;
    core = new FakeCore(exits.at(exitA), exits.at(exitB), kSecret);
  }
  // Stops the core before the server whose exits it uses. Both pointers start as null, so this
  // also works when the set-up ended early.
  static void TearDownTestSuite() {
    delete core;
    delete catalog;
  }
  // Repeats what the tables do after each row, because a fatal assertion leaves a test before its
  // own restore.
  void TearDown() override {
    catalog->setExit(exitA, true);
    catalog->setExit(exitB, true);
  }

  // Port 0 selects the shared fake core; a test passes another port to reach a slow core or no
  // listener.
  ClashExitsProbe probe(std::vector<QUrl> urls, std::string secret = kSecret, uint16_t port = 0) {
    ClashExitsProbeSettings settings;
    settings.port = port ? port : core->port();
    settings.secret = std::move(secret);
    settings.probeUrls = std::move(urls);
    return ClashExitsProbe(scheduler, settings);
  }
  ClashExitsProbe liveProbe() {
    return probe({checkUrl(catalog->check()), checkUrl(catalog->check())});
  }

  // The catalog server's exits behind "ex-a" and "ex-b" of the fake core.
  static inline std::string exitA;
  static inline std::string exitB;
  static inline CatalogServer* catalog = nullptr;
  static inline FakeCore* core = nullptr;
  // Time stands still until a test calls advance(), so limits fire at exact points, while sockets
  // go on working in real time.
  ManualScheduler scheduler;
};

// The groups "karvo" and "auto" resolve to ex-a. A group stays alive while another of its exits
// answers. For a dead plain exit the direct route decides: if it answers, the fault lies with the
// exit (allDead); if it fails too, nothing can be said against the exit and the verdict is
// unreachable.
TEST_F(HealthProbes, ExitsVerdictTable) {
  const uint16_t nobody = closedPort();
  struct Case {
    const char* name;
    std::string tag;
    bool exitADown;
    bool checkDown;  // the direct route's test goes to the check server
    ExitsInspection expected;
  };
  const std::vector<Case> cases = {
      {"all up", "karvo", false, false, {ExitsVerdict::alive, "ex-a"}},
      {"one exit of the group down", "auto", true, false, {ExitsVerdict::alive, "ex-a"}},
      {"a plain exit down, direct answers", "ex-a", true, false, {ExitsVerdict::allDead, "ex-a"}},
      {"a plain exit down, direct fails too",
       "ex-a",
       true,
       true,
       {ExitsVerdict::unreachable, "ex-a"}},
      {"an unknown tag", "nowhere", false, false, {ExitsVerdict::unknown, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    catalog->setExit(exitA, !c.exitADown);
    const uint16_t check = c.checkDown ? nobody : catalog->check();
    // A new probe per row, because the check URLs are part of its settings and change with
    // checkDown.
    ClashExitsProbe exits = probe({checkUrl(check), checkUrl(check)});
    EXPECT_EQ(blockingWait(exits.inspect(c.tag)), c.expected);
    catalog->setExit(exitA, true);
  }
}

// Three ways to get no usable answer: a refused secret, a refused connection and silence. Each
// must give unknown without a leaf, so that trouble with the control API is not reported as dead
// exits.
TEST_F(HealthProbes, TheCoreThatCannotBeAskedGivesUnknown) {
  const ExitsInspection unknown{ExitsVerdict::unknown, std::nullopt};
  {
    SCOPED_TRACE("a bad secret");
    ClashExitsProbe exits =
        probe({checkUrl(catalog->check())}, std::string("wrong-secret-wrong-secret-wrong!!"));
    EXPECT_EQ(blockingWait(exits.inspect("karvo")), unknown);
  }
  {
    SCOPED_TRACE("nothing listens on the control-API port");
    ClashExitsProbe exits = probe({checkUrl(catalog->check())}, kSecret, closedPort());
    EXPECT_EQ(blockingWait(exits.inspect("karvo")), unknown);
  }
  {
    SCOPED_TRACE("the control API answers only after 8 s");
    FakeCore slow(closedPort(), closedPort(), kSecret, 8000);
    ClashExitsProbe exits = probe({checkUrl(catalog->check())}, kSecret, slow.port());
    // QCoro tasks run at once up to their first wait, so the inspection is already under way when
    // the clock moves. 6 s is still inside the limit, 6 + 1 = 7 s reaches it, and the core's
    // answer at 8 s would come too late.
    QCoro::Task<ExitsInspection> inspecting = exits.inspect("karvo");
    scheduler.advance(seconds(6));
    EXPECT_FALSE(inspecting.isReady()) << "gave up before the 7 s request limit";
    scheduler.advance(seconds(1));
    EXPECT_EQ(blockingWait(std::move(inspecting)), unknown);
  }
}

// Follows a group's current selection down to an exit. A tag that is itself an exit gives no leaf,
// and neither does a refused secret, which must not surface as an exception here.
TEST_F(HealthProbes, CurrentLeafFollowsTheSelections) {
  ClashExitsProbe exits = liveProbe();
  EXPECT_EQ(blockingWait(exits.currentLeaf("karvo")), "ex-a");
  EXPECT_EQ(blockingWait(exits.currentLeaf("auto")), "ex-a");
  EXPECT_EQ(blockingWait(exits.currentLeaf("ex-b")), std::nullopt);  // not a group
  ClashExitsProbe refused = probe({}, "not-the-secret");
  EXPECT_EQ(blockingWait(refused.currentLeaf("karvo")), std::nullopt);
}

// A target is a URL, the expected status and the largest body allowed. If some targets fail, the
// path is degraded; if they all fail, it is unreachable even with live exits; without targets
// there is nothing to judge by and it is unknown. With dead exits the text lists no transfers.
TEST_F(HealthProbes, PathHealthTable) {
  const QUrl check = checkUrl(catalog->check());
  const QUrl catalogKey(
      QStringLiteral("https://127.0.0.1:%1/app/probe-key-0001").arg(catalog->primary()));
  const QUrl nobody = checkUrl(closedPort());
  struct Case {
    const char* name;
    std::string tag;
    std::vector<HealthTarget> targets;
    PathHealth health;
    // Left empty where the text would hold an error message that this table does not fix; the row
    // is then judged by its health and by the extra checks in the loop.
    std::string text;
  };
  const std::vector<Case> cases = {
      {"all up",
       "karvo",
       {{check, 204, 0}, {check, 204, 0}},
       PathHealth::healthy,
       "healthy (exits alive via ex-a; 127.0.0.1: ok 204 0B, 127.0.0.1: ok 204 0B)"},
      {"a target answering 200",
       "karvo",
       {{check, 204, 0}, {catalogKey, 204, 0}},
       PathHealth::degraded,
       "degraded (exits alive via ex-a; 127.0.0.1: ok 204 0B, 127.0.0.1: status 200 0B)"},
      {"a body longer than allowed", "karvo", {{catalogKey, 200, 0}}, PathHealth::unreachable, ""},
      {"the check server down",
       "karvo",
       {{nobody, 204, 0}, {nobody, 204, 0}},
       PathHealth::unreachable,
       ""},
      {"no targets", "karvo", {}, PathHealth::unknown, "unknown (exits alive via ex-a)"},
      {"every exit dead",
       "ex-b",
       {{check, 204, 0}},
       PathHealth::unreachable,
       "unreachable (exits allDead via ex-b)"},
  };
  ClashExitsProbe exits = liveProbe();
  BoundedHttpTransfer transfer(scheduler);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes ex-b down just for the row that asks about it; the other rows go through ex-a.
    catalog->setExit(exitB, c.tag != "ex-b");
    // The two lambdas are the probe's only way to the core and the targets. They hold references
    // to exits and transfer, which are declared before the loop and so outlive each probe.
    PathHealthProbe path([&exits](std::string tag) { return exits.inspect(std::move(tag)); },
                         [&transfer](HealthTarget target, TransferBudget budget) {
                           return transfer(std::move(target), budget);
                         },
                         c.targets);
    const PathHealthReport report = blockingWait(path.check(c.tag));
    EXPECT_EQ(report.health, c.health) << report.toString();
    if (!c.text.empty()) {
      EXPECT_EQ(report.toString(), c.text);
    }
    // Here the status 200 matches, so the body is read and breaks the limit of 0 bytes. The bytes
    // that arrived are still counted, unlike in the row with the wrong status, whose text shows
    // 0B.
    if (std::string(c.name) == "a body longer than allowed") {
      ASSERT_EQ(report.transfers.size(), 1u);
      EXPECT_EQ(report.transfers[0].failure, TransferFailure::error);
      EXPECT_EQ(report.transfers[0].message, "longer than 0 bytes");
      EXPECT_GT(report.transfers[0].bytes, 0);
    }
    if (std::string(c.name) == "the check server down") {
      ASSERT_EQ(report.transfers.size(), 2u);
      EXPECT_EQ(report.transfers[0].failure, TransferFailure::error);
      EXPECT_TRUE(report.transfers[0].message.has_value());
    }
    catalog->setExit(exitB, true);
  }
}

TEST_F(HealthProbes, ASilentTargetTimesOutOnTheBudget) {
  // Accepts the connection and never says a word, so the TLS handshake never ends.
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
  BoundedHttpTransfer transfer(scheduler);
  QCoro::Task<TransferOutcome> moving =
      transfer(HealthTarget{checkUrl(silent.serverPort()), 204, 0}, TransferBudget{});
  // The default budget ends at 5 s: nothing may happen at 4 s, and the step to 5 s must end the
  // transfer. No response came, so the outcome has no status code, which sets it apart from a
  // wrong status.
  scheduler.advance(seconds(4));
  EXPECT_FALSE(moving.isReady());
  scheduler.advance(seconds(1));
  const TransferOutcome outcome = blockingWait(std::move(moving));
  EXPECT_EQ(outcome.failure, TransferFailure::timeout);
  EXPECT_EQ(outcome.statusCode, std::nullopt);
  EXPECT_EQ(outcome.toString(), "127.0.0.1: timeout 0B");
}

TEST_F(HealthProbes, TwoTargetsOneSilentIsDegraded) {
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
  BoundedHttpTransfer transfer(scheduler);
  int finished = 0;
  // The exits verdict is a fixed answer, so the result depends on the two transfers alone, and the
  // counter shows when the good one is through.
  PathHealthProbe path(
      [](std::string) -> QCoro::Task<ExitsInspection> {
        co_return ExitsInspection{ExitsVerdict::alive, std::string("ex-a")};
      },
      [&transfer, &finished](HealthTarget target, TransferBudget budget) {
        return countDone(transfer(std::move(target), budget), &finished);
      },
      {{checkUrl(catalog->check()), 204, 0}, {checkUrl(silent.serverPort()), 204, 0}});
  QCoro::Task<PathHealthReport> checking = path.check("karvo");
  // The good transfer finishes on real sockets before the budget runs out for the silent one.
  QDeadlineTimer deadline(10'000);
  // The clock must not move before the good transfer has ended. Advancing 5 s too early would time
  // out both targets and give unreachable instead of degraded. The real 10 s deadline keeps a
  // broken run from hanging.
  while (!deadline.hasExpired() && finished == 0) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  // Exactly one: the good transfer has ended and the silent one is still open, so the next step
  // times out that one alone.
  ASSERT_EQ(finished, 1);
  scheduler.advance(seconds(5));
  const PathHealthReport report = blockingWait(std::move(checking));
  EXPECT_EQ(report.health, PathHealth::degraded) << report.toString();
}

// "up" has a dead and a live exit and must get the live one's time; "down" has just the dead one.
// "text-port" points at the open listener, but its port is a string, so the exit is no candidate
// although a connection would succeed.
TEST(LatencyProbe, CandidatesAndConnectTimes) {
  ensureEventLoop();
  ExitListener open;
  const uint16_t refused = closedPort();
  nlohmann::ordered_json m = nlohmann::ordered_json::parse(R"({
    "schema": 1,
    "subscription": {"name": "t", "status": "active", "up": 0, "down": 0, "total": 0,
                     "expiresAt": 0, "resetAt": 0},
    "locations": [
      {"id": "up", "name": "Up", "countryCode": "DE", "outboundTags": ["dead-1", "live-1"]},
      {"id": "down", "name": "Down", "countryCode": "NL", "outboundTags": ["dead-1"]},
      {"id": "text-port", "name": "Text", "countryCode": "FI", "outboundTags": ["text-1"]}
    ],
    "profile": {"singboxVersion": "1.13.0", "singbox": {"outbounds": []}},
    "links": [],
    "speedTest": {"url": "https://example.test/s", "maxBytes": 1},
    "app": {"minVersion": "1.0.0", "updateUrl": "https://example.test/u"}
  })");
  // Filled in after parsing because the ports are known only at run time.
  m["profile"]["singbox"]["outbounds"] = {
      {{"tag", "dead-1"}, {"server", "127.0.0.1"}, {"server_port", refused}},
      {{"tag", "text-1"}, {"server", "127.0.0.1"}, {"server_port", std::to_string(open.port())}},
      {{"tag", "live-1"}, {"server", "127.0.0.1"}, {"server_port", open.port()}}};
  const AppManifest manifest = AppManifest::fromJson(m);
  EXPECT_TRUE(LatencyProbe::candidates(manifest, manifest.locations()[2]).empty());

  ManualScheduler scheduler;
  LatencyProbe probe(scheduler);
  // The manual clock is not advanced, so no connect limit can fire here: the results come from
  // real accepts and refusals on loopback.
  const LocationLatencies latencies = blockingWait(probe.measure(manifest));
  ASSERT_EQ(latencies.size(), 3u);
  ASSERT_TRUE(latencies.at("up").has_value());
  EXPECT_GT(latencies.at("up")->count(), 0);
  // at() throws on a missing key, so this also requires an entry without a value for a location
  // that could not be measured.
  EXPECT_EQ(latencies.at("down"), std::nullopt);
  EXPECT_EQ(latencies.at("text-port"), std::nullopt);
}

TEST(LatencyProbe, ASilentServerCostsOneConnectLimit) {
  ensureEventLoop();
  ManualScheduler scheduler;
  LatencyProbe probe(scheduler);
  // An address routed nowhere on any test host: the SYN is never answered.
  QCoro::Task<std::optional<std::chrono::microseconds>> connecting = probe.probe("192.0.2.1", 443);
  // One step of 5 s, the connect limit, has to end the attempt with no value; a second try after
  // the first would leave blockingWait without a result.
  scheduler.advance(seconds(5));
  EXPECT_EQ(blockingWait(std::move(connecting)), std::nullopt);
}

}  // namespace
}  // namespace karvo

namespace karvo {
namespace {

// A control API that lists one exit and never answers its delay test: the probe must ask the core
// for a test shorter than its own request limit, and give up at that limit.
TEST(ClashExitsProbeRequests, TheDelayTestFitsInsideTheRequestLimit) {
  testing::ensureEventLoop();
  QTcpServer api;
  ASSERT_TRUE(api.listen(QHostAddress::LocalHost, 0));
  // Request heads in order of arrival: first the exit list, then the delay test.
  std::vector<std::string> heads;
  QObject::connect(&api, &QTcpServer::newConnection, [&api, &heads] {
    while (QTcpSocket* socket = api.nextPendingConnection()) {
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, &heads] {
        // peek leaves the bytes in the buffer, so a head that arrives in pieces is seen from its
        // start at the next readyRead and is recorded once, when its blank line is there.
        const QByteArray head = socket->peek(8192);
        if (!head.contains("\r\n\r\n")) return;
        socket->readAll();
        heads.push_back(head.toStdString());
        // Any other request, here the delay test, is recorded but gets no reply, which leaves the
        // probe waiting on its own limit.
        if (head.startsWith("GET /proxies HTTP/1.1")) {
          const QByteArray body = R"({"proxies": {"ex-a": {"type": "Vless"}}})";
          // The connection stays open, so Content-Length is what tells the client where the body
          // ends.
          socket->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) +
                        "\r\n\r\n" + body);
        }
      });
    }
  });
  ManualScheduler scheduler;
  ClashExitsProbeSettings settings;
  settings.port = api.serverPort();
  settings.secret = kSecret;
  settings.probeUrls = {QUrl("https://check.example.test/generate_204")};
  ClashExitsProbe probe(scheduler, settings);

  QCoro::Task<ExitsInspection> inspecting = probe.inspect("ex-a");
  QDeadlineTimer deadline(10'000);
  // Lets real sockets carry both requests while the manual clock stays at 0, so the limit of the
  // second request counts from 0 as well.
  while (heads.size() < 2 && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_THAT(heads[0], ::testing::HasSubstr("Authorization: Bearer " + std::string(kSecret)));
  // The check URL must be percent-encoded, or its own : and / would mix with the request's. The
  // timeout of 5000 ms asked of the core leaves 2000 ms of the probe's 7000 ms for the answer to
  // come back.
  EXPECT_THAT(heads[1],
              ::testing::StartsWith("GET /proxies/ex-a/delay?url=https%3A%2F%2Fcheck.example.test"
                                    "%2Fgenerate_204&timeout=5000 HTTP/1.1"));
  // Pins the limit to the millisecond: still waiting at 6999, finished at 7000.
  scheduler.advance(std::chrono::milliseconds(6999));
  EXPECT_FALSE(inspecting.isReady());
  scheduler.advance(std::chrono::milliseconds(1));
  // A request that fails ends the whole inspection, via included.
  EXPECT_EQ(blockingWait(std::move(inspecting)),
            (ExitsInspection{ExitsVerdict::unknown, std::nullopt}));
}

// The control-API port taken by another local user before the core: the request fails at once
// with the reason, and the listener never sees the secret.
TEST(ClashApiClientPeer, APortHeldByAnotherUserGetsNoSecret) {
  testing::ensureEventLoop();
  testing::ForeignListener listener;
  // The listener needs a second user, which not every test host can provide; it then gives the
  // reason and the test is skipped.
  if (!listener.skippedBecause().empty()) GTEST_SKIP() << listener.skippedBecause();
  // This clock is never advanced, so the failure cannot come from the 5000 ms limit and must be
  // the immediate refusal.
  ManualScheduler scheduler;
  const ClashApiClient client(scheduler, listener.port(), kSecret);
  // Stays in place if get() does not throw, so the comparison below then fails with a readable
  // text.
  std::string failure = "<no failure>";
  try {
    (void)blockingWait(client.get("/proxies", {}, std::chrono::milliseconds(5000)));
  } catch (const ClashApiError& error) {
    failure = error.what();
  }
  EXPECT_EQ(failure, "control API: port " + std::to_string(listener.port()) +
                         " on 127.0.0.1 is held by user " + std::to_string(listener.uid()) +
                         ", not by the core; the secret was not sent");
  // Checks from the listener's side what the message claims: not one byte arrived, so neither the
  // secret nor any other part of the request did.
  EXPECT_EQ(listener.received(), "");
}

}  // namespace
}  // namespace karvo
