// The daemon against local users who attack it, as real processes: two users made for the test
// (useradd, removed after it) who are in the socket group, the trusted client running as either
// of them, a folder swapped for a link in a loop, a flood of connections, a child writing on a
// connection its parent opened, a NUL in the path, a spam of refused requests and of large
// configurations.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helper_support.h"
#include "service.h"

namespace ostrel {
namespace {

using namespace ostrel::testing;
using nlohmann::json;

const std::string kNotTheApp =
    R"({"ok":false,"running":false,"pid":0,"error":"client is not the KARVO app"})";

std::string refusal(const std::string& text) {
  return R"({"ok":false,"running":false,"pid":0,"error":)" + json(text).dump() + "}";
}

// Runs a program to its end; its exit status.
int run(const std::vector<std::string>& argv) {
  TempDir out;
  pid_t pid = spawnProgram(argv, out.path() + "/output");
  return pid > 0 ? waitForExit(pid, 60s).value_or(-1) : -1;
}

// A user made for one test, in the socket group, with a home of its own; removed afterwards.
class TestUser {
 public:
  TestUser(const std::string& tag, const std::string& homesDir) {
    name_ = "ostrel" + tag + std::to_string(::getpid());
    home_ = homesDir + "/" + tag;
    ok_ = run({"/usr/sbin/useradd", "-M", "-d", home_, "-G", "users", "-s", "/usr/sbin/nologin",
               name_}) == 0;
    passwd* pw = ok_ ? ::getpwnam(name_.c_str()) : nullptr;
    if (pw == nullptr) {
      ok_ = false;
      ADD_FAILURE() << "useradd " << name_ << " failed";
      return;
    }
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    group* users = ::getgrnam("users");
    usersGid_ = users ? users->gr_gid : 100;
    std::filesystem::create_directory(home_);
    EXPECT_EQ(::chown(home_.c_str(), uid_, gid_), 0);
    EXPECT_EQ(::chmod(home_.c_str(), 0700), 0);
  }
  ~TestUser() {
    if (ok_) run({"/usr/sbin/userdel", name_});
  }
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;

  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] uid_t uid() const { return uid_; }
  [[nodiscard]] const std::string& home() const { return home_; }

  // Gives `path` (not following a link) to this user.
  void own(const std::string& path) const { EXPECT_EQ(::lchown(path.c_str(), uid_, gid_), 0); }

  // In a child process with this user's ids and groups: the child still runs this test program,
  // so it is the trusted client unless the test names another. Returns the child's pid; the
  // child ends with the status `body` returns.
  pid_t fork(const std::function<int()>& body) const {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const gid_t groups[] = {gid_, usersGid_};
    if (::setgroups(2, groups) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0) ::_exit(120);
    ::_exit(body());
  }

 private:
  std::string name_;
  std::string home_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  gid_t usersGid_ = 100;
  bool ok_ = false;
};

// What a child writes to the write end, read until it closes it, `enough` bytes have come, or the
// deadline.
std::string readAll(int fd, std::chrono::milliseconds timeout, size_t enough = SIZE_MAX) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out.size() >= enough) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void writeText(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (fds[0] >= 0) ::close(fds[0]);
    fds[0] = -1;
  }
  void closeWrite() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
};

uint64_t residentKiB(pid_t pid) {
  std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class HostileUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prepareRoot(root_.path());
    // The test users must reach the socket below the test root.
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(homes_.path().c_str(), 0755), 0);
    a_ = std::make_unique<TestUser>("a", homes_.path());
    b_ = std::make_unique<TestUser>("b", homes_.path());
    ASSERT_TRUE(a_->ok() && b_->ok());
  }

  std::unique_ptr<HelperProcess> startHelper(std::vector<std::string> env = {}) {
    auto helper = std::make_unique<HelperProcess>(root_.path(), std::move(env));
    EXPECT_TRUE(helper->ready());
    return helper;
  }

  // A file of user `u` in its home.
  std::string userFile(const TestUser& u, const std::string& name, const std::string& content) {
    const std::string path = u.home() + "/" + name;
    writeFile(path, content, 0600);
    u.own(path);
    return path;
  }

  TempDir root_;
  TempDir homes_{"/tmp", "ostrel-homes"};
  std::unique_ptr<TestUser> a_;
  std::unique_ptr<TestUser> b_;
};

// A folder of the path swapped for a link into a root-only folder while the daemon follows it:
// the daemon opens as the user, so the link leads nowhere and nothing there is opened.
TEST_F(HostileUserTest, FolderSwapRaceRevealsAndOpensNothingBehindTheLink) {
  int iterations = 2000;
  if (const char* n = std::getenv("OSTREL_SWAP_RACE_ITERATIONS")) iterations = std::atoi(n);
  auto helper = startHelper();
  const std::string home = a_->home();

  // The target: a root-only folder holding a file of the user (its content would show in a
  // refusal) and a FIFO (an open of it would be seen by the watch).
  TempDir secret("/tmp", "ostrel-secret");
  writeFile(secret.path() + "/config.json", R"({"SECRETMARK":1})", 0600);
  a_->own(secret.path() + "/config.json");
  ASSERT_EQ(::mkfifo((secret.path() + "/fifo.json").c_str(), 0600), 0);
  a_->own(secret.path() + "/fifo.json");
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, secret.path().c_str(), IN_OPEN | IN_ACCESS), 0);

  std::filesystem::create_directory(home + "/d");
  a_->own(home + "/d");
  userFile(*a_, "d/config.json", R"({"services":[]})");
  userFile(*a_, "d/fifo.json", R"({"services":[]})");
  ASSERT_EQ(::symlink(secret.path().c_str(), (home + "/s").c_str()), 0);
  a_->own(home + "/s");

  Pipe results;
  const pid_t client = a_->fork([&] {
    results.closeRead();
    const pid_t swapper = ::fork();
    if (swapper == 0) {
      while (true) {
        ::syscall(SYS_renameat2, AT_FDCWD, (home + "/d").c_str(), AT_FDCWD, (home + "/s").c_str(),
                  RENAME_EXCHANGE);
      }
    }
    std::map<std::string, int> answers;
    for (int i = 0; i < iterations; ++i) {
      const std::string name = i % 2 ? "/d/fifo.json" : "/d/config.json";
      ++answers[request(helper->socketPath(), startRequest(home + name), 10s)];
    }
    ::kill(swapper, SIGKILL);
    ::waitpid(swapper, nullptr, 0);
    std::string out;
    for (const auto& [text, count] : answers) out += std::to_string(count) + "\t" + text + "\n";
    writeText(results.fds[1], out);
    return 0;
  });
  results.closeWrite();
  const std::string out = readAll(results.fds[0], 300s);
  ASSERT_EQ(waitForExit(client, 10s), 0);

  // The folder behind the link is named by the link alone, which the user may do: it is found to
  // lie outside the home before anything in it is looked at.
  const std::string policy = refusal("config rejected: services is not allowed");
  const std::string outside = refusal("config path must be inside " + home);
  std::map<std::string, int> seen;
  std::istringstream lines(out);
  std::string line;
  int total = 0;
  while (std::getline(lines, line)) {
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const int count = std::stoi(line.substr(0, tab));
    seen[line.substr(tab + 1)] = count;
    total += count;
  }
  EXPECT_EQ(total, iterations);
  for (const auto& [text, count] : seen) {
    EXPECT_TRUE(text == policy || text == outside) << count << " x " << text;
  }
  // Both sides of the swap were met, so the race really ran.
  EXPECT_GT(seen[policy], 0);
  EXPECT_GT(seen[outside], 0);
  inotify_event events[16];
  EXPECT_LT(::read(watch, events, sizeof events), 0) << "a file behind the link was opened";
  ::close(watch);
  EXPECT_EQ(helper->log().find("SECRETMARK"), std::string::npos);
}

// A link in the home into a root-only folder answers the same whether its target exists or not.
TEST_F(HostileUserTest, UnreachableTargetsAnswerAlike) {
  auto helper = startHelper();
  TempDir secret("/tmp", "ostrel-secret");
  std::filesystem::create_directory(secret.path() + "/present");
  const std::string link = a_->home() + "/l";
  std::vector<std::string> answers;
  for (const std::string& target : {secret.path() + "/present", secret.path() + "/absent"}) {
    std::filesystem::remove(link);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    Pipe results;
    const pid_t client = a_->fork([&] {
      writeText(results.fds[1], request(helper->socketPath(), startRequest(link + "/x.json")));
      return 0;
    });
    results.closeWrite();
    answers.push_back(readAll(results.fds[0], 20s));
    ASSERT_EQ(waitForExit(client, 10s), 0);
  }
  const std::string expected =
      refusal("config path must be a regular file: lstat " + link + ": permission denied");
  EXPECT_EQ(answers[0], expected);
  EXPECT_EQ(answers[1], expected);
}

// One user holds 5,000 connections with half-written lines: the others are still served at once,
// the trusted client starts and stops the core, and the daemon stays small.
TEST_F(HostileUserTest, AConnectionFloodOfOneUserShutsNobodyOut) {
  // The daemon starts with the soft descriptor limit a service has by default (the hard limit
  // stays, as a container may not allow raising it again); the flooder gets room for its 5,000
  // connections.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};
  ASSERT_GE(saved.rlim_max, 8192u) << "the flooder needs 5,000 descriptors";
  rlimit files{1024, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  auto helper = startHelper();
  files.rlim_cur = 8192;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  Pipe ready;
  Pipe done;
  const pid_t flooder = a_->fork([&] {
    ready.closeRead();
    done.closeWrite();
    const std::string partial = R"({"op":"status","pad":")" + std::string(65000, 'x');
    std::vector<int> held;
    for (int i = 0; i < 5000; ++i) {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, helper->socketPath().c_str(), sizeof addr.sun_path - 1);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return 2;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 3;
      (void)::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      held.push_back(fd);
    }
    writeText(ready.fds[1], "ready");
    char c;
    (void)::read(done.fds[0], &c, 1);  // until the test is done
    return 0;
  });
  ready.closeWrite();
  done.closeRead();
  ASSERT_EQ(readAll(ready.fds[0], 120s, 5), "ready");

  // The other user's status, timed in its own process.
  Pipe timing;
  const pid_t other = b_->fork([&] {
    std::string out;
    for (int i = 0; i < 20; ++i) {
      const auto before = std::chrono::steady_clock::now();
      const std::string answer = request(helper->socketPath(), R"({"op":"status"})", 5s);
      const auto ms = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - before)
                          .count();
      out += std::to_string(ms) + " " + answer + "\n";
    }
    writeText(timing.fds[1], out);
    return 0;
  });
  timing.closeWrite();
  const std::string out = readAll(timing.fds[0], 120s);
  EXPECT_EQ(waitForExit(other, 10s), 0);
  std::istringstream lines(out);
  std::string line;
  int answered = 0;
  int prompt = 0;
  while (std::getline(lines, line)) {
    const size_t space = line.find(' ');
    EXPECT_NE(line.find(R"("ok":true)"), std::string::npos) << line;
    ++answered;
    if (std::stoll(line.substr(0, space)) < 100000) ++prompt;
  }
  EXPECT_EQ(answered, 20);
  // Within 100 ms; a scheduling hiccup of the shared test machine may delay one or two.
  EXPECT_GE(prompt, 18) << out;

  // The trusted client (this process, root) starts and stops the core meanwhile.
  const std::string config = homeDirectory() + "/.ostrel-flood-config.json";
  writeFile(config, minimalConfig(freeLoopbackPort()), 0600);
  const std::string canonical = std::filesystem::canonical(config).string();
  json started = json::parse(request(helper->socketPath(), startRequest(canonical)));
  EXPECT_EQ(started["ok"], true) << started.dump();
  EXPECT_EQ(json::parse(request(helper->socketPath(), R"({"op":"stop"})"))["ok"], true);
  std::filesystem::remove(config);

  EXPECT_LT(residentKiB(helper->pid()), 64u * 1024u);
  EXPECT_TRUE(helper->waitForLog("connection refused: uid " + std::to_string(a_->uid())));
  done.closeWrite();
  EXPECT_EQ(waitForExit(flooder, 30s), 0);
}

// A connection that completes no line is closed after the idle limit, and a user's connections
// beyond the cap are closed at once.
TEST_F(HostileUserTest, IdleAndSurplusConnectionsAreClosed) {
  auto helper = startHelper({"OSTREL_HELPER_IDLE_LIMIT_MS=1500"});
  const size_t cap = ServiceLimits{}.connectionsPerUid;
  // A connection counts as held once the daemon has answered on it (the start-up probe's
  // connection may still hold its slot for a moment, so a refused one is opened again).
  std::vector<std::unique_ptr<SocketClient>> held;
  for (int attempt = 0; held.size() < cap && attempt < 1000; ++attempt) {
    auto client = std::make_unique<SocketClient>(helper->socketPath());
    ASSERT_TRUE(client->send("{\"op\":\"status\"}\n"));
    if (client->readLine(5s)) held.push_back(std::move(client));
  }
  ASSERT_EQ(held.size(), cap);
  for (auto& client : held) ASSERT_TRUE(client->send(R"({"op":"sta)"));
  const auto halfWritten = std::chrono::steady_clock::now();

  SocketClient surplus(helper->socketPath());
  ASSERT_TRUE(surplus.connected());
  EXPECT_EQ(surplus.readLine(1000ms), std::nullopt);
  EXPECT_TRUE(surplus.closedByPeer());
  EXPECT_TRUE(helper->waitForLog("connection refused: uid 0 has " + std::to_string(cap)));
  // A held one still completes its line…
  ASSERT_TRUE(held[0]->send("tus\"}\n"));
  EXPECT_EQ(json::parse(held[0]->readLine().value_or("{}"))["ok"], true);
  // …and every one is closed once it has been idle for the limit.
  for (auto& client : held) {
    EXPECT_EQ(client->readLine(10s), std::nullopt);
    EXPECT_TRUE(client->closedByPeer());
  }
  EXPECT_GE(std::chrono::steady_clock::now() - halfWritten, 1400ms);
  EXPECT_EQ(json::parse(request(helper->socketPath(), R"({"op":"status"})"))["ok"], true);
}

// An untrusted process connects, forks, and becomes the trusted executable while its child
// writes the requests: the lines are not the checked process's, so they are refused.
TEST_F(HostileUserTest, RequestsWrittenByAnotherProcessThanTheCheckedOneAreRefused) {
  auto helper = startHelper();
  setTrustedClient(root_.path(), "/usr/bin/sleep");
  const std::string config = userFile(*a_, "config.json", minimalConfig(freeLoopbackPort()));
  Pipe results;
  const pid_t parent = a_->fork([&] {
    SocketClient connection(helper->socketPath());
    if (!connection.connected()) return 2;
    const pid_t self = ::getpid();
    const pid_t writer = ::fork();
    if (writer == 0) {
      // Wait until the connecting process runs the trusted executable, then write.
      const std::string exe = "/proc/" + std::to_string(self) + "/exe";
      waitUntil([&] {
        std::error_code ec;
        return std::filesystem::read_symlink(exe, ec) == "/usr/bin/sleep";
      });
      std::string out;
      for (const std::string& line : {startRequest(config), std::string(R"({"op":"stop"})")}) {
        connection.send(line + "\n");
        out += connection.readLine().value_or("<none>") + "\n";
      }
      writeText(results.fds[1], out);
      ::_exit(0);
    }
    results.closeWrite();
    ::execl("/usr/bin/sleep", "sleep", "30", nullptr);
    return 3;
  });
  results.closeWrite();
  const std::string out = readAll(results.fds[0], 30s);
  ::kill(parent, SIGKILL);
  waitForExit(parent, 10s);
  EXPECT_EQ(out, kNotTheApp + "\n" + kNotTheApp + "\n");
  EXPECT_TRUE(helper->waitForLog("start refused: request written by pid "));
  EXPECT_TRUE(helper->waitForLog("stop refused: request written by pid "));
  EXPECT_EQ(json::parse(request(helper->socketPath(), R"({"op":"status"})"))["running"], false);
}

// The C library would cut the path at a NUL; such a path is not clean.
TEST_F(HostileUserTest, ANulInThePathIsNotClean) {
  auto helper = startHelper();
  const std::string dir = std::filesystem::canonical(homeDirectory()).string();
  const std::string config = dir + "/.ostrel-nul-test.json";
  writeFile(config, minimalConfig(freeLoopbackPort()), 0600);
  EXPECT_EQ(request(helper->socketPath(), startRequest(config + std::string("\0anything", 9))),
            refusal("config path must be absolute and clean"));
  std::filesystem::remove(config);
  EXPECT_EQ(json::parse(request(helper->socketPath(), R"({"op":"status"})"))["running"], false);
}

// A user sending refused requests in a loop gets a few lines and a count; another user's
// refusals are still logged.
TEST_F(HostileUserTest, RefusalLinesAreLimitedPerUser) {
  auto helper = startHelper({"OSTREL_HELPER_REFUSAL_WINDOW_MS=2000"});
  setTrustedClient(root_.path(), "/usr/bin/true");
  constexpr int kSent = 500;
  Pipe results;
  const pid_t spammer = a_->fork([&] {
    SocketClient client(helper->socketPath());
    int refused = 0;
    for (int i = 0; i < kSent; ++i) {
      client.send("{\"op\":\"stop\"}\n");
      if (client.readLine() == kNotTheApp) ++refused;
    }
    writeText(results.fds[1], std::to_string(refused));
    return 0;
  });
  results.closeWrite();
  EXPECT_EQ(readAll(results.fds[0], 120s), std::to_string(kSent));
  EXPECT_EQ(waitForExit(spammer, 10s), 0);
  EXPECT_EQ(request(helper->socketPath(), R"({"op":"stop"})"), kNotTheApp);

  const std::string summary = "uid " + std::to_string(a_->uid()) + ": ";
  ASSERT_TRUE(helper->waitForLog(summary, 15s));
  const std::string log = helper->log();
  const size_t logged = countOf(log, "stop refused: pid " + std::to_string(spammer) + " ");
  size_t dropped = 0;
  for (size_t at = log.find(summary); at != std::string::npos; at = log.find(summary, at + 1)) {
    dropped += std::stoul(log.substr(at + summary.size()));
  }
  EXPECT_LE(logged, 60u);  // at most 20 a window, and the spam takes a few windows at most
  EXPECT_EQ(logged + dropped, static_cast<size_t>(kSent));
  EXPECT_NE(log.find("stop refused: pid " + std::to_string(::getpid()) + " "), std::string::npos);
}

// Large refused configurations are read and judged outside the runner's lock, and their memory
// goes back to the system afterwards.
TEST_F(HostileUserTest, LargeRefusedConfigurationsHoldNobodyUpAndLeaveNoMemory) {
  std::vector<std::string> env;
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer holds freed memory back in its quarantine and frees idle pages on its own
  // schedule; without both, the daemon's resident size is that of its own allocations again.
  const char* inherited = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (inherited ? std::string(inherited) + ":" : "") +
                "quarantine_size_mb=0:thread_local_quarantine_size_kb=0:"
                "allocator_release_to_os_interval_ms=0");
#endif
  auto helper = startHelper(std::move(env));
  const uint64_t before = residentKiB(helper->pid());
  const std::string dir = std::filesystem::canonical(homeDirectory()).string();
  const std::string config = dir + "/.ostrel-large-test.json";
  // Judged to its end: the denied key comes after 4 MiB of route text.
  const std::string head = R"({"route":{"final":")";
  const std::string tail = R"("},"services":[]})";
  writeFile(config, head + std::string(4194304 - head.size() - tail.size(), 'x') + tail, 0600);
  // The other user's client is forked before the spam threads exist (a child forked while other
  // threads run may inherit a lock one of them held) and waits for the go.
  Pipe go;
  Pipe timing;
  const pid_t other = b_->fork([&] {
    char started = 0;
    if (::read(go.fds[0], &started, 1) != 1) return 1;
    std::string out;
    for (int i = 0; i < 30; ++i) {
      const auto before = std::chrono::steady_clock::now();
      (void)request(helper->socketPath(), R"({"op":"status"})", 5s);
      out += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - before)
                                .count()) +
             " ";
      std::this_thread::sleep_for(20ms);  // spread over the spam, not a wait for an event
    }
    writeText(timing.fds[1], out);
    return 0;
  });
  go.closeRead();
  timing.closeWrite();
  std::atomic<bool> stop{false};
  std::vector<std::thread> spam;
  std::atomic<int> refusedCount{0};
  for (int t = 0; t < 12; ++t) {
    spam.emplace_back([&] {
      for (int i = 0; i < 3 && !stop; ++i) {
        if (request(helper->socketPath(), startRequest(config), 60s) ==
            refusal("config rejected: services is not allowed")) {
          ++refusedCount;
        }
      }
    });
  }
  writeText(go.fds[1], "g");
  go.closeWrite();
  const std::string times = readAll(timing.fds[0], 120s);
  EXPECT_EQ(waitForExit(other, 10s), 0);
  stop = true;
  for (auto& t : spam) t.join();
  std::filesystem::remove(config);
  EXPECT_GT(refusedCount, 0);
  std::istringstream each(times);
  int answered = 0;
  int prompt = 0;
  for (long long ms = 0; each >> ms; ++answered) prompt += ms < 100 ? 1 : 0;
  EXPECT_EQ(answered, 30);
  // Within 100 ms; a scheduling hiccup of the shared test machine may delay one or two.
  EXPECT_GE(prompt, 27) << "status times during the spam, ms: " << times;
  // 36 requests of 4 MiB went through; what stays is about one request's worth.
  EXPECT_LT(residentKiB(helper->pid()), before + 16u * 1024u) << "resident KiB before: " << before;
}

}  // namespace
}  // namespace ostrel
