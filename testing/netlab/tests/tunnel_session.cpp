// The daemon side of a lab tunnel: test root, profile, daemon process and its socket.
#include "tunnel_session.h"

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "engine/profile_builder.h"
#include "lab_catalog.h"
#include "manifest/app_manifest.h"

namespace netlab {
namespace {

// Reads the home of the real user ID from the password database, so a changed HOME variable has no
// effect; a missing entry falls back to /root.
std::string homeDirectory() {
  passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "/root";
}

// Each byte gives two digits, high half first: 0xa7 becomes "a7", so 16 bytes make a 32-character
// secret.
std::string randomHex(size_t bytes) {
  std::random_device random;
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    const unsigned value = random() & 0xff;
    out += digits[value >> 4];
    out += digits[value & 0xf];
  }
  return out;
}

// A file that can't be opened reads as an empty string, so the log getters also work before a log
// exists.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A variable that is set but empty counts as unset and gives way to the compiled-in directory.
std::string binaryDir() {
  const char* dir = std::getenv("KARVO_BINARY_DIR");
  return dir && *dir ? dir : KARVO_BINARY_DIR;
}

}  // namespace

// With no log level the builder's text is returned byte for byte. Otherwise it is parsed and
// dumped again, and ordered_json keeps the members in the builder's order.
std::string labProfileText(const std::string& secret, const std::string& daemonRoot,
                           const std::string& logLevel) {
  const karvo::AppManifest manifest = karvo::AppManifest::fromJson(catalogserver::labManifest());
  std::string text = karvo::ProfileBuilder(daemonRoot)
                         .buildCompactText(manifest, {}, secret, {}, std::nullopt, true);
  if (logLevel.empty()) return text;
  nlohmann::ordered_json profile = nlohmann::ordered_json::parse(text);
  profile["log"]["level"] = logLevel;
  return profile.dump();
}

// Keeps a reference to `lab`, which must outlive the session. The root is staged before the daemon
// starts, because the daemon is launched on it.
TunnelSession::TunnelSession(const Lab& lab, const std::string& core, const std::string& logLevel)
    : lab_(lab), root_(lab.workDir() + "/helper-root"), secret_(randomHex(16)) {
  // The daemon admits only a profile inside the requesting user's home, owned by that user.
  std::string pattern = homeDirectory() + "/.karvo-lab-profile.XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so `pattern` holds the real directory name afterwards.
  if (!::mkdtemp(pattern.data())) {
    throw LabError("mkdtemp in " + homeDirectory() + ": " + std::strerror(errno));
  }
  profileDir_ = pattern;
  profilePath_ = profileDir_ + "/config.json";
  // The temporary stream closes at the end of this statement, which flushes the profile before the
  // daemon runs.
  std::ofstream(profilePath_) << labProfileText(secret_, root_, logLevel);

  // Requests come from this very process, so its own resolved executable path is the one named as
  // trusted client.
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  runChecked({"python3", std::string(KARVO_SOURCE_DIR) + "/testing/helper-root", root_,
              "--trusted-client", self, "--core", core});
  _startDaemon();
}

void TunnelSession::setProfile(const std::string& text) const {
  std::ofstream out(profilePath_, std::ios::trunc);
  out << text;
  // Closing first flushes the buffer, so a late write error also shows in the check below.
  out.close();
  if (!out) throw LabError("write " + profilePath_);
}

void TunnelSession::_startDaemon() {
  const Lab& lab = lab_;
  const std::string daemonLog = lab.workDir() + "/helper.log";
  // SIGTERM when this thread ends: the daemon then stops its core as on a normal exit.
  // The daemon passes its environment to the core: SSL_CERT_FILE makes the core trust the lab's
  // own CA, so its delay tests can reach the target over https.
  daemon_ = lab.client().spawn({binaryDir() + "/ostrel-helper/ostrel-helper-dev", root_}, daemonLog,
                               SIGTERM, {"SSL_CERT_FILE=" + lab.caFile()});
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  for (;;) {
    // A socket that is not there yet only yields ok == false, so early attempts simply lead to
    // another round.
    if (request(R"({"op":"status"})", 2s).ok) break;
    // A zero wait only polls; a result other than -1 is taken as the daemon having ended. Clearing
    // `daemon_` then keeps later calls from signalling a process ID that is no longer ours.
    if (waitChild(daemon_, 0ms) != -1) {
      daemon_ = -1;
      throw LabError("ostrel-helper-dev ended at start: " + readAll(daemonLog));
    }
    // Checked after the attempt, so a request begun just before 15 s can still run its own 2 s.
    if (std::chrono::steady_clock::now() > deadline) {
      throw LabError("ostrel-helper-dev did not answer within 15 s: " + readAll(daemonLog));
    }
    std::this_thread::sleep_for(20ms);
  }
}

void TunnelSession::killDaemon() {
  // The guard matters: kill() with -1 would signal every process this user may signal.
  if (daemon_ <= 0) return;
  ::kill(daemon_, SIGKILL);
  (void)waitChild(daemon_, 5s);
  daemon_ = -1;
}

// Root, profile and secret stay the same, so paths and credentials handed out earlier remain
// valid. Also works after killDaemon(), which then does nothing.
void TunnelSession::restartDaemon() {
  killDaemon();
  _startDaemon();
}

TunnelSession::~TunnelSession() {
  if (daemon_ > 0) {
    ::kill(daemon_, SIGTERM);
    // The 8 s give the daemon time to stop its core, which SIGKILL would not allow.
    if (waitChild(daemon_, 8s) == -1) {
      ::kill(daemon_, SIGKILL);
      (void)waitChild(daemon_, 3s);
    }
  }
  // The error_code overloads report failure without throwing, as an exception leaving a destructor
  // would end the program.
  std::error_code ignored;
  std::filesystem::remove_all(profileDir_, ignored);
  std::filesystem::remove_all(root_, ignored);
}

std::string TunnelSession::logs() const {
  return "--- daemon log:\n" + readAll(lab_.workDir() + "/helper.log") + "--- core log:\n" +
         coreLog();
}

std::string TunnelSession::coreLog() const {
  return readAll(root_ + "/var/log/ostrel/sing-box.log");
}

// Opens a new connection for each call. Connection, send and timeout failures are not thrown: `ok`
// stays false and `raw` says what happened.
DaemonAnswer TunnelSession::request(const std::string& line,
                                    std::chrono::milliseconds timeout) const {
  DaemonAnswer answer;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = root_ + "/run/ostrel-helper.sock";
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    answer.raw = "connect " + path + ": " + std::strerror(errno);
    return answer;
  }
  const std::string out = line + "\n";
  // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
  // test program.
  if (::send(fd.get(), out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
    answer.raw = std::string("send: ") + std::strerror(errno);
    return answer;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string in;
  // A stream socket may deliver the answer in pieces, such as `{"ok":tr` and then `ue}` with the
  // newline, so reading goes on until the newline arrives.
  while (in.find('\n') == std::string::npos) {
    // Recomputed each round so that slow pieces share one limit: after 4 s of 15 s, poll gets
    // about 11000 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd.get(), POLLIN, 0};
    // The test for time left comes first because poll treats a negative timeout as waiting
    // forever.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      answer.raw = "no answer in time: " + in;
      return answer;
    }
    char buffer[4096];
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0) {
      answer.raw = "connection closed: " + in;
      return answer;
    }
    in.append(buffer, static_cast<size_t>(n));
  }
  answer.raw = in.substr(0, in.find('\n'));
  // With exceptions off, malformed text gives a discarded value, which is not an object; the
  // caller gets ok == false and the text in `raw`.
  const auto json = nlohmann::json::parse(answer.raw, nullptr, false);
  if (!json.is_object()) return answer;
  answer.ok = json.value("ok", false);
  answer.running = json.value("running", false);
  // The 0LL default also sets the type read, long long; a plain 0 would read the number as int.
  answer.pid = json.value("pid", 0LL);
  answer.error = json.value("error", std::string());
  answer.blocking = json.value("blocking", false);
  return answer;
}

// Sends the profile's path, not its text, so a setProfile() call must come before the start it is
// meant for.
DaemonAnswer TunnelSession::start(const std::string& selected, const std::string& block) const {
  nlohmann::json r = {{"op", "start"}, {"config_path", profilePath_}, {"selected", selected}};
  if (!block.empty()) r["block"] = block;
  return request(r.dump());
}

DaemonAnswer TunnelSession::stop(const std::string& block) const {
  nlohmann::json r = {{"op", "stop"}};
  if (!block.empty()) r["block"] = block;
  return request(r.dump());
}

DaemonAnswer TunnelSession::status() const {
  return request(R"({"op":"status"})");
}

}  // namespace netlab
