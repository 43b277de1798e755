// Client verification: requirement text, build numbers, and the Linux check against real
// processes (the trusted executable, another one, traced, ended) and real Unix sockets.
#include "client_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "admission_proc.h"
#include "admission_requirement.h"
#include "helper_support.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The token the daemon builds for `pid`, read independently of the code under test.
AuditToken tokenOf(pid_t pid) {
  AuditToken token{};
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  token[7] = static_cast<uint32_t>(std::stoull(field));
  std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    unsigned r = 0, e = 0;
    if (std::sscanf(line.c_str(), "Uid: %u %u", &r, &e) == 2) {
      token[1] = e;
      token[3] = r;
    }
    if (std::sscanf(line.c_str(), "Gid: %u %u", &r, &e) == 2) {
      token[2] = e;
      token[4] = r;
    }
  }
  token[5] = static_cast<uint32_t>(pid);
  return token;
}

// A child process running `exe` (a copy of sleep); killed and reaped on destruction. With
// `traced` it asks to be traced by this process before its exec.
class Child {
 public:
  explicit Child(const std::string& exe, bool traced = false) {
    int sync[2];
    EXPECT_EQ(::pipe2(sync, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(sync[0]);
      if (traced) ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      ::execl(exe.c_str(), exe.c_str(), "120", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(sync[1]);
    // The pipe's write end closes on exec: once read() returns, /proc shows the new executable.
    char c;
    while (::read(sync[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::close(sync[0]);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { end(); }

  [[nodiscard]] pid_t pid() const { return pid_; }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // A traced child also reports its stops here; wait for its end.
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || WIFEXITED(status) || WIFSIGNALED(status)) break;
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

Peer peerOf(pid_t pid) {
  Peer peer;
  peer.uid = 0;
  peer.home = "/root";
  peer.token = tokenOf(pid);
  return peer;
}

std::string identityText(pid_t pid, const std::string& team, const std::string& id,
                         const std::string& build) {
  return "pid " + std::to_string(pid) + " team \"" + team + "\" identifier \"" + id +
         "\" build \"" + build + "\"";
}

// A test root made with testing/helper-root: ROOT/bin/KARVO (a root-owned copy of sleep) is the
// trusted client, ROOT/bin/other is the same program under another name.
class ClientCheckRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-client-check-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ + "/bin");
    const std::string sleep = fs::canonical("/bin/sleep");
    fs::copy_file(sleep, karvo());
    fs::copy_file(sleep, other());
    ::chmod(karvo().c_str(), 0755);
    ::chmod(other().c_str(), 0755);
    setBuild("2027");
  }
  void TearDown() override { fs::remove_all(root_); }

  void setBuild(const std::string& build) {
    const std::string cmd = std::string(KARVO_SOURCE_DIR) + "/testing/helper-root " + root_ +
                            " --core /bin/true --trusted-client " + karvo() + " --build '" + build +
                            "' </dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  std::string karvo() const { return root_ + "/bin/KARVO"; }
  std::string other() const { return root_ + "/bin/other"; }
  MaybeError verify(const Peer& peer) const {
    return ClientVerifier(Paths::under(root_)).verifyClient(peer);
  }

  std::string root_;
};

TEST(ClientRequirement, JoinsOptionalRequirementsInOrder) {
  const std::string r1 =
      R"(anchor apple generic and identifier "app.karvo.KARVO" and certificate leaf[subject.OU] = "TEAM1")";
  const std::string r2 =
      R"(anchor apple generic and identifier "app.karvo.KARVO" and certificate leaf[subject.OU] = "TEAM2")";
  const std::string r3 = R"(identifier "x")";
  struct Case {
    std::string_view alternate, extra;
    std::string want;
  };
  const Case cases[] = {
      {"", "", r1},
      {"TEAM2", "", "(" + r1 + ") or (" + r2 + ")"},
      {"", r3, "(" + r1 + ") or (" + r3 + ")"},
      {"TEAM2", r3, "(" + r1 + ") or (" + r2 + ") or (" + r3 + ")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clientRequirement("app.karvo.KARVO", "TEAM1", c.alternate, c.extra), c.want);
  }
  // The development settings have neither option: R1 with the build's identifier and team.
  EXPECT_EQ(
      clientRequirement(),
      R"(anchor apple generic and identifier "app.karvo.KARVO" and certificate leaf[subject.OU] = "KARVOTEST1")");
}

TEST(ClientRequirement, EvaluatesAgainstTheTrustedApp) {
  detail::RequirementFacts app{true, "app.karvo.KARVO", "TEAM2"};
  detail::RequirementFacts foreign{false, "", ""};
  const std::string either = clientRequirement("app.karvo.KARVO", "TEAM1", "TEAM2", "");
  auto r = detail::evaluateRequirement(either, app);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value()) << "the alternate team admits";
  r = detail::evaluateRequirement(clientRequirement("app.karvo.KARVO", "TEAM1", "", ""), app);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value()) << "without the alternate team, TEAM2 is refused";
  r = detail::evaluateRequirement(R"(identifier "app.karvo.KARVO")", foreign);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value()) << "identity facts count only for the trusted executable";
  for (const char* bad : {"", "anchor apple", "identifier", "(anchor apple generic",
                          "anchor apple generic and", "info [CFBundleVersion] >= \"1\"",
                          "anchor apple generic or or identifier x", "\"unterminated"}) {
    EXPECT_FALSE(detail::evaluateRequirement(bad, app).ok()) << bad;
  }
  EXPECT_FALSE(detail::evaluateRequirement(
                   std::string(100, '(') + "anchor apple generic" + std::string(100, ')'), app)
                   .ok());
}

TEST(ParseBuild, AcceptsOnlyNonNegativeDecimalIntegers) {
  const std::pair<const char*, uint64_t> cases[] = {
      {"2027", 2027},
      {"+2028", 2028},
      {"0", 0},
      {"-5", 0},
      {"-0", 0},
      {"1.2", 0},
      {"", 0},
      {"+", 0},
      {"abc", 0},
      {" 2027", 0},
      {"2027 ", 0},
      {"9223372036854775807", 9223372036854775807ULL},
      {"9223372036854775808", 0},
      {"99999999999999999999999", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseBuild(text), want) << text;
}

TEST(CheckBuild, RefusesOlderAndNonNumericBuilds) {
  ClientIdentity id{42, "KARVOTEST1", "app.karvo.KARVO", "2027"};
  EXPECT_FALSE(checkBuild(id, "2027"));
  EXPECT_FALSE(checkBuild(id, ""));
  id.build = "2100";
  EXPECT_FALSE(checkBuild(id, "2027"));
  for (const char* build : {"2026", "abc", "0", "", "2027.1"}) {
    id.build = build;
    auto err = checkBuild(id, "2027");
    ASSERT_TRUE(err) << build;
    EXPECT_EQ(err->message(), identityText(42, "KARVOTEST1", "app.karvo.KARVO", build) +
                                  ": older than the helper build 2027");
  }
  id.build = "2027";
  auto err = checkBuild(id, "x1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), identityText(42, "KARVOTEST1", "app.karvo.KARVO", "2027") +
                                ": helper build \"x1\" is not a number, serving nobody");
}

TEST(ClientIdentity, QuotesItsTexts) {
  ClientIdentity id{7, "a\"b", "line\nbreak", "\xff"};
  EXPECT_EQ(id.text(), R"(pid 7 team "a\"b" identifier "line\nbreak" build "\xff")");
}

TEST_F(ClientCheckRoot, AdmitsTheTrustedExecutableOfASufficientBuild) {
  Child app(karvo());
  EXPECT_FALSE(verify(peerOf(app.pid()))) << "build 2027";
  setBuild("2031");
  auto err = verify(peerOf(app.pid()));
  EXPECT_FALSE(err) << err->message();
}

TEST_F(ClientCheckRoot, RefusesOlderOrNonNumericBuilds) {
  Child app(karvo());
  for (const char* build : {"2026", "abc", "", "0"}) {
    setBuild(build);
    auto err = verify(peerOf(app.pid()));
    ASSERT_TRUE(err) << build;
    EXPECT_EQ(err->message(), identityText(app.pid(), "KARVOTEST1", "app.karvo.KARVO", build) +
                                  ": older than the helper build 2027");
  }
}

TEST_F(ClientCheckRoot, RefusesOtherProcessesWithTheFailedStep) {
  Child stranger(other());
  auto err = verify(peerOf(stranger.pid()));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), identityText(stranger.pid(), "", "", "") +
                                ": requirement check: " + std::to_string(EACCES));

  Child traced(karvo(), /*traced=*/true);
  err = verify(peerOf(traced.pid()));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(),
            identityText(traced.pid(), "", "", "") + ": TracerPid: " + std::to_string(EPERM));

  // The same pid with another start time is another process.
  Child app(karvo());
  Peer reused = peerOf(app.pid());
  (*reused.token)[7] += 1;
  err = verify(reused);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(),
            identityText(app.pid(), "", "", "") + ": process start time: " + std::to_string(ESRCH));

  // A process that has ended: its token no longer names anybody.
  Peer gone = peerOf(app.pid());
  app.end();
  err = verify(gone);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(),
            identityText(gone.token->at(5), "", "", "") + ": pidfd_open: " + std::to_string(ESRCH));

  Peer empty;
  err = verify(empty);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "client has no audit token");
}

TEST_F(ClientCheckRoot, RefusesEveryoneWhenTheTrustedExecutableIsNotRootOnly) {
  Child app(karvo());
  ASSERT_FALSE(verify(peerOf(app.pid())));
  ::chmod(karvo().c_str(), 0757);
  auto err = verify(peerOf(app.pid()));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(),
            identityText(app.pid(), "", "", "") + ": trusted executable: " + std::to_string(EPERM));
  ::chmod(karvo().c_str(), 0755);
  ::chmod(root_.c_str(), 0777);
  err = verify(peerOf(app.pid()));
  ASSERT_TRUE(err) << "a writable parent lets others swap the executable";
  ::chmod(root_.c_str(), 0755);

  // A trusted-client.json that is missing names no executable.
  fs::remove(root_ + "/etc/trusted-client.json");
  err = verify(peerOf(app.pid()));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), identityText(app.pid(), "", "", "") +
                                ": trusted executable: " + std::to_string(ENOENT));
}

// A Unix socket server in a temporary directory that anybody may connect to.
class Listener {
 public:
  Listener() {
    char tmpl[] = "/tmp/ostrel-peer-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::chmod(dir_.c_str(), 0755);
    path_ = dir_ + "/s.sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::chmod(path_.c_str(), 0777);
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  ~Listener() {
    ::close(fd_);
    fs::remove_all(dir_);
  }

  // Forks a child that takes `uid` (and its gid) and connects; the child waits until this side
  // closes. Returns the accepted connection and the child's pid.
  std::pair<int, pid_t> connectAs(uid_t uid) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
      const int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
      if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
      char b;
      while (::read(c, &b, 1) > 0) {
      }
      ::_exit(0);
    }
    return {::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC), pid};
  }

 private:
  std::string dir_, path_;
  int fd_ = -1;
};

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PeerIdentity, ReadsUidHomeAndTokenOfTheConnectingProcess) {
  Listener listener;
  passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t uid = nobody->pw_uid;
  const std::string home = nobody->pw_dir;
  auto [conn, pid] = listener.connectAs(uid);
  ASSERT_GE(conn, 0);
  auto peer = peerIdentity(conn);
  ASSERT_TRUE(peer.ok()) << peer.error().message();
  EXPECT_EQ(peer.value().uid, uid);
  EXPECT_EQ(peer.value().home, home);
  ASSERT_TRUE(peer.value().token);
  EXPECT_EQ(*peer.value().token, tokenOf(pid));
  EXPECT_EQ(peer.value().token->at(5), static_cast<uint32_t>(pid));
  EXPECT_EQ(peer.value().token->at(1), uid);
  ::close(conn);
  EXPECT_EQ(reap(pid), 0);

  // Both ends in this process.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  peer = peerIdentity(pair[0]);
  ASSERT_TRUE(peer.ok()) << peer.error().message();
  EXPECT_EQ(peer.value().uid, 0u);
  EXPECT_EQ(peer.value().home, ::getpwuid(0)->pw_dir);
  EXPECT_EQ(*peer.value().token, tokenOf(::getpid()));
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(PeerIdentity, ReportsEachFailure) {
  Listener listener;
  auto [conn, pid] = listener.connectAs(54321);  // no user database entry
  ASSERT_GE(conn, 0);
  auto peer = peerIdentity(conn);
  ASSERT_FALSE(peer.ok());
  EXPECT_EQ(peer.error().message(), "look up uid 54321: unknown user id");
  ::close(conn);
  EXPECT_EQ(reap(pid), 0);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  peer = peerIdentity(fds[0]);
  ASSERT_FALSE(peer.ok());
  EXPECT_EQ(peer.error().message(), "not a unix connection");
  ::close(fds[0]);
  ::close(fds[1]);

  const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  peer = peerIdentity(tcp);
  ASSERT_FALSE(peer.ok());
  EXPECT_EQ(peer.error().message(), "not a unix connection");
  ::close(tcp);

  peer = peerIdentity(-1);
  ASSERT_FALSE(peer.ok());
  EXPECT_EQ(peer.error().message(), "peer socket: Bad file descriptor");

  // An unconnected Unix socket has no peer process.
  const int lone = ::socket(AF_UNIX, SOCK_STREAM, 0);
  peer = peerIdentity(lone);
  ASSERT_FALSE(peer.ok());
  EXPECT_EQ(peer.error().message(), "peer audit token: LOCAL_PEERTOKEN unavailable");
  ::close(lone);

  EXPECT_EQ(peerAuditToken(-1).error().message(), "socket descriptor -1 out of range");
  EXPECT_EQ(peerAuditToken(1LL << 32).error().message(),
            "socket descriptor 4294967296 out of range");
}

// The daemon reads a connection's peer in steps, the token only before its first privileged
// request, through a pin on the process that connected. Once that process has ended, a process
// that was given its pid (here the trusted app itself) is never taken for it.
TEST_F(ClientCheckRoot, APidReusedAfterThePeerEndedIsNotThePeer) {
  Listener listener;
  auto [conn, pid] = listener.connectAs(0);
  ASSERT_GE(conn, 0);
  Result<Peer> peer = connectedPeer(conn);  // what the daemon reads at accept
  ASSERT_TRUE(peer.ok()) << peer.error().message();
  EXPECT_EQ(peer.value().pid, static_cast<uint32_t>(pid));
  ::kill(pid, SIGKILL);
  reap(pid);

  // The next process of this pid namespace gets the pid once the last one given out is the one
  // before it; another process of the machine may take it first, so this is tried a few times.
  std::unique_ptr<Child> app;
  for (int attempt = 0; attempt < 20 && !app; ++attempt) {
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    last << pid - 1;
    last.close();
    auto child = std::make_unique<Child>(karvo());
    if (child->pid() == pid) app = std::move(child);
  }
  ASSERT_TRUE(app) << "pid " << pid << " could not be given to a new process";
  // Read by pid alone, the new process is the trusted app and would be admitted.
  ASSERT_FALSE(verify(peerOf(pid)));

  pinPeer(conn, peer.value());
  MaybeError e = completePeer(peer.value());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message(), "peer audit token: LOCAL_PEERTOKEN unavailable");
  EXPECT_FALSE(peer.value().token);
  ::close(conn);
}

// The steps together read what peerIdentity reads, and the pin taken with them is the
// connecting process's.
TEST(PeerIdentity, TheStepsReadWhatPeerIdentityReads) {
  Listener listener;
  auto [conn, pid] = listener.connectAs(0);
  ASSERT_GE(conn, 0);
  Result<Peer> peer = connectedPeer(conn);
  ASSERT_TRUE(peer.ok()) << peer.error().message();
  pinPeer(conn, peer.value());
  ASSERT_FALSE(completePeer(peer.value()));
  Result<Peer> whole = peerIdentity(conn);
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  EXPECT_EQ(peer.value().token, whole.value().token);
  EXPECT_EQ(*peer.value().token, tokenOf(pid));
  EXPECT_EQ(peer.value().home, whole.value().home);
  EXPECT_EQ(peer.value().groups, whole.value().groups);
  ASSERT_TRUE(peer.value().pin && peer.value().pin->valid());
  // The pin names the peer: it reports the process's end.
  EXPECT_FALSE(detail::pidfdExited(peer.value().pin->get()));
  ::kill(pid, SIGKILL);
  ::waitid(P_PID, static_cast<id_t>(pid), nullptr, WEXITED | WNOWAIT);
  EXPECT_TRUE(detail::pidfdExited(peer.value().pin->get()));
  ::close(conn);
  reap(pid);
}

// Through the real daemon: this test program is the client on the socket.
TEST(ClientCheckDaemon, AdmitsOnlyTheTrustedClientOfASufficientBuild) {
  namespace t = ostrel::testing;
  t::TempDir root;
  t::prepareRoot(root.path(), t::selfExecutable());
  t::HelperProcess helper(root.path());
  ASSERT_TRUE(helper.ready()) << helper.log();

  t::TempDir home(t::homeDirectory(), ".ostrel-client-check");
  const std::string config = home.path() + "/config.json";
  t::writeFile(config, t::minimalConfig(t::freeLoopbackPort()), 0600);
  std::string answer = t::request(helper.socketPath(), t::startRequest(config));
  EXPECT_NE(answer.find(R"("ok":true)"), std::string::npos) << answer << "\n" << helper.log();
  answer = t::request(helper.socketPath(), R"({"op":"stop"})");
  EXPECT_EQ(answer, R"({"ok":true,"running":false,"pid":0,"error":""})") << helper.log();

  const std::string refused =
      R"({"ok":false,"running":false,"pid":0,"error":"client is not the KARVO app"})";
  const std::string me = identityText(::getpid(), "", "", "");
  t::setTrustedClient(root.path(), fs::canonical("/bin/true"));
  EXPECT_EQ(t::request(helper.socketPath(), t::startRequest(config)), refused);
  EXPECT_TRUE(helper.waitForLog("start refused: " + me +
                                ": requirement check: " + std::to_string(EACCES) + "\n"))
      << helper.log();

  t::setTrustedClient(root.path(), t::selfExecutable(), "2026");
  EXPECT_EQ(t::request(helper.socketPath(), R"({"op":"stop"})"), refused);
  EXPECT_TRUE(helper.waitForLog(
      "stop refused: " + identityText(::getpid(), "KARVOTEST1", "app.karvo.KARVO", "2026") +
      ": older than the helper build 2027\n"))
      << helper.log();
}

}  // namespace
}  // namespace ostrel
