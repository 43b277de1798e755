// The request service's event loop as the clients see it, against a real ostrel-helper-dev: a
// request that waits (a stop in its grace time) or a client that does not read its answers holds
// up no one else, and the user database is consulted only for privileged requests.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "helper_support.h"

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

}  // namespace
}  // namespace ostrel
