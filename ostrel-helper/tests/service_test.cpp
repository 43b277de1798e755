// The request service's event loop as the clients see it, against a real ostrel-helper-dev: a
// request that waits (a stop in its grace time) or a client that does not read its answers holds
// up no one else, the user database is consulted only for privileged requests, only open
// connections count against the per-user cap, and what is kept about a connection's peer is who
// connected, never a verdict.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "helper_support.h"
#include "service.h"

namespace ostrel {
namespace {

using namespace ostrel::testing;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kStatusIdle = R"({"ok":true,"running":false,"pid":0,"error":"","build":"2027","blocking":false})";
const std::string kNotTheApp =
    R"({"ok":false,"running":false,"pid":0,"error":"client is not the KARVO app"})";

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prepareRoot(root_.path());
    home_ = std::make_unique<TempDir>(homeDirectory(), ".ostrel-service-test");
  }

  std::string configFile() {
    std::string path = std::filesystem::canonical(home_->path()).string() + "/config.json";
    writeFile(path, minimalConfig(freeLoopbackPort()), 0600);
    return path;
  }

  TempDir root_;
  std::unique_ptr<TempDir> home_;
};

// A stop waits up to three seconds for a core that ignores SIGTERM; meanwhile status is
// answered at once from other connections and reports the core as still running.
TEST_F(ServiceTest, StatusAnswersAtOnceWhileAStopWaitsForTheCore) {
  HelperProcess helper(root_.path(), {"FAKE_SING_BOX_IGNORE_SIGTERM=1"});
  ASSERT_TRUE(helper.ready());
  json started = json::parse(request(helper.socketPath(), startRequest(configFile())));
  ASSERT_EQ(started["ok"], true) << started.dump();
  ASSERT_TRUE(waitUntil([&] {
    return readFile(root_.path() + "/var/log/ostrel/sing-box.log").find("control API on") !=
           std::string::npos;
  }));

  auto stopped = std::async(std::launch::async,
                            [&] { return request(helper.socketPath(), R"({"op":"stop"})", 15s); });
  // Over the first second of the grace time (the stop must not end in it), status from other
  // connections comes at once.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(stopped.wait_for(100ms), std::future_status::timeout) << "the stop ended early";
    const auto asked = Clock::now();
    json status = json::parse(request(helper.socketPath(), R"({"op":"status"})", 5s));
    EXPECT_LT(Clock::now() - asked, 500ms);
    EXPECT_EQ(status["running"], true) << status.dump();
  }
  EXPECT_EQ(stopped.get(), R"({"ok":true,"running":false,"pid":0,"error":""})");
  EXPECT_EQ(request(helper.socketPath(), R"({"op":"status"})"), kStatusIdle);
}

// A client pipelines thousands of requests without reading: its answers fill the socket, the
// daemon stops reading from it until the socket takes more, and others are answered meanwhile.
// Once the client reads, every answer arrives, in order.
TEST_F(ServiceTest, AClientThatDoesNotReadItsAnswersHoldsUpNobody) {
  HelperProcess helper(root_.path());
  ASSERT_TRUE(helper.ready());
  SocketClient greedy(helper.socketPath());
  ASSERT_TRUE(greedy.connected());
  // About 2 MiB of requests and 600 KiB of answers: more than the socket buffers hold each way.
  constexpr int kLines = 10000;
  const std::string status = R"({"op":"status")" + std::string(400, ' ') + "}\n";
  std::string lines;
  for (int i = 0; i < kLines; ++i) lines += i % 2 == 0 ? status : "\n";
  auto sent = std::async(std::launch::async, [&] { return greedy.send(lines); });
  // The sender is stuck once the daemon has stopped reading.
  EXPECT_EQ(sent.wait_for(500ms), std::future_status::timeout);

  const auto asked = Clock::now();
  EXPECT_EQ(request(helper.socketPath(), R"({"op":"status"})", 5s), kStatusIdle);
  EXPECT_LT(Clock::now() - asked, 1s);

  const std::string bad = R"({"ok":false,"running":false,"pid":0,"error":"bad request"})";
  for (int i = 0; i < kLines; ++i) {
    std::optional<std::string> answer = greedy.readLine(10s);
    ASSERT_TRUE(answer) << "answer " << i << " missing";
    ASSERT_EQ(*answer, i % 2 == 0 ? kStatusIdle : bad) << "answer " << i;
  }
  EXPECT_TRUE(sent.get());
}

// A user without an entry in the user database: status works, and a privileged request is
// refused after the home lookup fails on a worker, with the reason in the log.
TEST_F(ServiceTest, APeerWithoutAUserEntryGetsStatusAndRefusals) {
  HelperProcess helper(root_.path());
  ASSERT_TRUE(helper.ready());
  ::chmod(root_.path().c_str(), 0755);
  ::chmod((root_.path() + "/run").c_str(), 0755);
  struct stat sock {};
  ASSERT_EQ(::stat(helper.socketPath().c_str(), &sock), 0);
  constexpr uid_t kNobodyKnows = 54321;
  int answers[2];
  ASSERT_EQ(::pipe(answers), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(answers[0]);
    const gid_t group = sock.st_gid;
    if (::setgroups(1, &group) != 0 || ::setgid(group) != 0 || ::setuid(kNobodyKnows) != 0) {
      ::_exit(3);
    }
    SocketClient client(helper.socketPath());
    std::string out;
    for (const char* line : {R"({"op":"status"})", R"({"op":"stop"})", R"({"op":"status"})"}) {
      client.send(std::string(line) + "\n");
      out += client.readLine(10s).value_or("<none>") + "\n";
    }
    (void)::write(answers[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(answers[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(answers[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(answers[0]);
  EXPECT_EQ(waitForExit(child, 10s), 0);
  EXPECT_EQ(out, kStatusIdle + "\n" + kNotTheApp + "\n" + kStatusIdle + "\n");
  EXPECT_TRUE(helper.waitForLog("peer identity: look up uid 54321: unknown user id"));
}

// Clients that closed their connections and connected again before the daemon took the ends:
// the daemon, stopped meanwhile, finds a new connection waiting ahead of the ends of a cap's
// worth of old ones, and still refuses none of the new.
TEST_F(ServiceTest, ConnectionsWhoseEndsTheDaemonHasNotTakenYetDoNotCount) {
  HelperProcess helper(root_.path());
  ASSERT_TRUE(helper.ready());
  const size_t cap = ServiceLimits{}.connectionsPerUid;
  std::vector<std::unique_ptr<SocketClient>> old;
  while (old.size() < cap) {
    old.push_back(std::make_unique<SocketClient>(helper.socketPath()));
    ASSERT_TRUE(old.back()->send("{\"op\":\"status\"}\n"));
    ASSERT_EQ(old.back()->readLine(5s), kStatusIdle) << "connection " << old.size();
  }
  helper.signal(SIGSTOP);
  std::vector<std::unique_ptr<SocketClient>> fresh;
  fresh.push_back(std::make_unique<SocketClient>(helper.socketPath()));
  old.clear();
  while (fresh.size() < cap) fresh.push_back(std::make_unique<SocketClient>(helper.socketPath()));
  for (auto& client : fresh) ASSERT_TRUE(client->send("{\"op\":\"status\"}\n"));
  helper.signal(SIGCONT);
  for (size_t i = 0; i < fresh.size(); ++i) {
    EXPECT_EQ(fresh[i]->readLine(5s), kStatusIdle) << "connection " << i;
  }
  EXPECT_EQ(helper.log().find("connection refused"), std::string::npos) << helper.log();
}

// Connections whose client closed them while their requests waited for a worker no longer count
// against the cap (the requests still run); connections open at the same time beyond the cap are
// still refused.
TEST_F(ServiceTest, TheCapCountsOnlyOpenConnections) {
  HelperProcess helper(root_.path(), {"FAKE_SING_BOX_IGNORE_SIGTERM=1"});
  ASSERT_TRUE(helper.ready());
  const size_t cap = ServiceLimits{}.connectionsPerUid;
  json started = json::parse(request(helper.socketPath(), startRequest(configFile())));
  ASSERT_EQ(started["ok"], true) << started.dump();
  ASSERT_TRUE(waitUntil([&] {
    return readFile(root_.path() + "/var/log/ostrel/sing-box.log").find("control API on") !=
           std::string::npos;
  }));

  // Two stops hold both workers for the core's grace time of three seconds; privileged requests
  // sent meanwhile wait for a worker.
  const auto stopsSent = Clock::now();
  std::vector<std::unique_ptr<SocketClient>> stops;
  for (int i = 0; i < 2; ++i) {
    stops.push_back(std::make_unique<SocketClient>(helper.socketPath()));
    ASSERT_TRUE(stops.back()->send("{\"op\":\"stop\"}\n"));
  }
  {
    std::vector<std::unique_ptr<SocketClient>> waiting;
    while (waiting.size() + stops.size() < cap) {
      waiting.push_back(std::make_unique<SocketClient>(helper.socketPath()));
      ASSERT_TRUE(waiting.back()->send("{\"op\":\"update\"}\n"));
    }
  }  // closed by their client while their requests wait

  // As many new connections as the cap leaves beside the two stops are all served.
  std::vector<std::unique_ptr<SocketClient>> held;
  while (held.size() + stops.size() < cap) {
    held.push_back(std::make_unique<SocketClient>(helper.socketPath()));
    ASSERT_TRUE(held.back()->send("{\"op\":\"status\"}\n"));
    std::optional<std::string> answer = held.back()->readLine(5s);
    ASSERT_TRUE(answer) << "connection " << held.size() << " refused; log:\n" << helper.log();
    EXPECT_EQ(json::parse(*answer)["running"], true);
  }
  // All while the stops still waited: the closed connections' requests had not run yet.
  EXPECT_LT(Clock::now() - stopsSent, 2500ms);

  SocketClient surplus(helper.socketPath());
  ASSERT_TRUE(surplus.connected());
  EXPECT_EQ(surplus.readLine(1000ms), std::nullopt);
  EXPECT_TRUE(surplus.closedByPeer());
  EXPECT_TRUE(helper.waitForLog("connection refused: uid 0 has " + std::to_string(cap) +
                                " connections open"));
  for (auto& stop : stops) {
    EXPECT_EQ(stop->readLine(10s), R"({"ok":true,"running":false,"pid":0,"error":""})");
  }
}

// What the daemon keeps about a connection's peer is who connected, never a verdict: the app,
// admitted on its connection, runs another program in the same process, and the same
// connection's next privileged request is refused.
TEST_F(ServiceTest, APeerThatRunsAnotherProgramIsCheckedAgain) {
  HelperProcess helper(root_.path());
  ASSERT_TRUE(helper.ready());
  int answers[2];
  ASSERT_EQ(::pipe(answers), 0);
  const std::string socketPath = helper.socketPath();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(answers[0]);
    const int conn = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    if (::connect(conn, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
    const std::string update = "{\"op\":\"update\"}\n";
    if (::write(conn, update.data(), update.size()) != static_cast<ssize_t>(update.size())) {
      ::_exit(3);
    }
    std::string first;
    for (char c = 0; c != '\n' && ::read(conn, &c, 1) == 1;) first.push_back(c);
    (void)::write(answers[1], first.data(), first.size());
    if (::dup2(conn, 3) != 3 || ::dup2(answers[1], 1) != 1) ::_exit(4);
    ::execl("/bin/sh", "sh", "-c",
            "printf '{\"op\":\"update\"}\\n' >&3 && read -r line <&3 && printf '%s\\n' \"$line\"",
            static_cast<char*>(nullptr));
    ::_exit(5);
  }
  ::close(answers[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(answers[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(answers[0]);
  EXPECT_EQ(waitForExit(child, 10s), 0);
  EXPECT_EQ(out, R"({"ok":false,"running":false,"pid":0,"error":"update is not supported here"})"
                 "\n" +
                     kNotTheApp + "\n");
  EXPECT_TRUE(helper.waitForLog("update refused: pid " + std::to_string(child)));
}

}  // namespace
}  // namespace ostrel
