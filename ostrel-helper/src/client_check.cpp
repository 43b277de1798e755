// Peer identity and client verification over SO_PEERCRED, pidfds and /proc.
#include "client_check.h"

#include <ostrel_build_settings.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "admission_proc.h"
#include "admission_requirement.h"
#include "log.h"
#include "unique_fd.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5; older kernels answer ENOPROTOOPT and we fall back
#endif

namespace ostrel {

namespace {

// The lowest client build this daemon serves: its own build number.
constexpr std::string_view kHelperBuild = "2027";

// Longest texts the identity fields hold, as in the fixed-size record the check fills.
constexpr size_t kTeamMax = 63;
constexpr size_t kIdentifierMax = 255;
constexpr size_t kBuildMax = 63;

// Largest app description file read.
constexpr size_t kAppInfoMax = 64 * 1024;

// What the verification fills: the step that failed with its errno, and the app identity of the
// process (only when it runs the trusted executable).
struct VerifyResult {
  int status = 0;
  const char* step = "";
  std::string team;
  std::string identifier;
  std::string build;
};

std::string fitted(const std::string& value, size_t max) {
  return value.size() <= max ? value : std::string();
}

// The trusted app: its executable and the identity its root-owned description gives it.
struct TrustedApp {
  std::string executable;
  std::string identifier;
  std::string team;
  std::string build;
};

// Reads a root-owned JSON object; members that are not texts read as empty.
Result<nlohmann::json> readRootOwnedJson(const std::string& path) {
  if (auto unsafe = detail::checkRootOwnedFile(path)) return *unsafe;
  FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return detail::pathError("open", path, errno);
  std::string text(kAppInfoMax + 1, '\0');
  const size_t n = std::fread(text.data(), 1, text.size(), f);
  std::fclose(f);
  if (n > kAppInfoMax) return Error(path + " is too large");
  text.resize(n);
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Error(path + " is not a JSON object");
  return doc;
}

std::string textMember(const nlohmann::json& doc, const char* name) {
  const auto it = doc.find(name);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void fillIdentity(const nlohmann::json& doc, TrustedApp& app) {
  app.identifier = textMember(doc, "identifier");
  app.team = textMember(doc, "team");
  app.build = textMember(doc, "build");
}

// Installed daemon: the build's trusted path and "app-info.json" beside it. Test build: one file
// naming the executable and its identity. A description that cannot be read leaves the identity
// empty (the requirement then fails); a test description that cannot be read names no executable.
Result<TrustedApp> loadTrustedApp(const std::string& trustedClientFile) {
  TrustedApp app;
  if (trustedClientFile.empty()) {
    app.executable = std::string(settings::trustedAppExecutable);
    const size_t slash = app.executable.rfind('/');
    const std::string info = app.executable.substr(0, slash + 1) + "app-info.json";
    if (auto doc = readRootOwnedJson(info)) fillIdentity(doc.value(), app);
    return app;
  }
  auto doc = readRootOwnedJson(trustedClientFile);
  if (!doc) return doc.error();
  app.executable = textMember(doc.value(), "executable");
  if (app.executable.empty() || app.executable.front() != '/') {
    return Error(trustedClientFile + " names no absolute executable");
  }
  fillIdentity(doc.value(), app);
  return app;
}

// 0 when the process behind `token` runs the trusted app and satisfies `requirement`; -1 with
// `result->step` and `result->status` (an errno value) otherwise. `pinned`: a pidfd of the process
// the token was read from, or -1 to open one from the token's pid.
int verifyProcess(const AuditToken& token, int pinned, const std::string& requirement,
                  const std::string& trustedClientFile, VerifyResult* result) {
  *result = VerifyResult{};
  auto fail = [result](const char* step, int status) {
    result->step = step;
    result->status = status;
    return -1;
  };
  const uint32_t pid = token[5];

  // The pidfd holds on to this very process: once it is known to be alive after /proc/PID was
  // opened, every read through that directory is about the same process, and the start time ties
  // it to the token.
  UniqueFd opened;
  if (pinned < 0) {
    auto fd = detail::openPidfd(pid);
    if (!fd) return fail("pidfd_open", errno);
    opened = UniqueFd(fd.value());
  }
  const int pidfd = pinned >= 0 ? pinned : opened.get();
  if (detail::pidfdExited(pidfd)) return fail("pidfd_open", ESRCH);
  auto dir = detail::openProcDir(pid);
  if (!dir) return fail("/proc/PID", errno);
  if (detail::pidfdExited(pidfd)) return fail("/proc/PID", ESRCH);

  auto start = detail::processStartTime(dir.value());
  if (!start || static_cast<uint32_t>(start.value()) != token[7]) {
    return fail("process start time", ESRCH);
  }
  auto tracer = detail::statusNumbers(dir.value(), "TracerPid");
  if (!tracer) return fail("TracerPid", ESRCH);
  if (tracer.value()[0] != 0) return fail("TracerPid", EPERM);

  struct stat exe {};
  if (::fstatat(dir.value().fd(), "exe", &exe, 0) != 0) return fail("/proc/PID/exe", errno);

  auto app = loadTrustedApp(trustedClientFile);
  if (!app) return fail("trusted executable", ENOENT);
  if (detail::checkRootOwnedFile(app.value().executable)) return fail("trusted executable", EPERM);
  struct stat trusted {};
  if (::stat(app.value().executable.c_str(), &trusted) != 0) {
    return fail("trusted executable", errno);
  }

  detail::RequirementFacts facts;
  facts.trustedExecutable = exe.st_dev == trusted.st_dev && exe.st_ino == trusted.st_ino;
  if (facts.trustedExecutable) {
    result->team = fitted(app.value().team, kTeamMax);
    result->identifier = fitted(app.value().identifier, kIdentifierMax);
    result->build = fitted(app.value().build, kBuildMax);
    facts.team = result->team;
    facts.identifier = result->identifier;
  }

  auto satisfied = detail::evaluateRequirement(requirement, facts);
  if (!satisfied) return fail("requirement syntax", EINVAL);
  if (!satisfied.value()) return fail("requirement check", EACCES);

  if (detail::pidfdExited(pidfd)) return fail("process exit check", ESRCH);
  return 0;
}

// Whether the kernel hands out a connected peer's pidfd (SO_PEERPIDFD). The pidfd it gives names
// the process that connected, however late it is asked for; without it the daemon must pin the
// process from its pid at once. Asked once, on a pair of sockets of its own.
bool kernelPinsPeers() {
  static const bool pins = [] {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    int pidfd = -1;
    socklen_t len = sizeof pidfd;
    const bool ok = ::getsockopt(pair[0], SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 &&
                    len == sizeof pidfd && pidfd >= 0;
    if (ok) ::close(pidfd);
    ::close(pair[0]);
    ::close(pair[1]);
    return ok;
  }();
  return pins;
}

std::shared_ptr<const UniqueFd> pinOf(int fd) {
  return fd >= 0 ? std::make_shared<const UniqueFd>(fd) : nullptr;
}

// The Linux counterpart of reading a peer's audit token: SO_PEERCRED (in `peer`) for pid, euid
// and egid; /proc for the real ids and the start time, read while the pin shows that /proc/PID is
// still the process that connected and not one that reused its pid.
int readToken(const Peer& peer, AuditToken* token) {
  if (peer.pid == 0 || !peer.pin || !peer.pin->valid()) return -1;
  auto dir = detail::openProcDir(peer.pid);
  if (!dir || detail::pidfdExited(peer.pin->get())) return -1;
  auto stat = detail::readProcFile(dir.value(), "stat");
  auto status = detail::readProcFile(dir.value(), "status");
  if (!stat || !status) return -1;
  auto start = detail::parseStartTime(stat.value());
  auto uids = detail::parseStatusNumbers(status.value(), "Uid");
  auto gids = detail::parseStatusNumbers(status.value(), "Gid");
  if (!start || !uids || !gids) return -1;

  token->fill(0);
  (*token)[1] = peer.uid;
  (*token)[2] = peer.gid;
  (*token)[3] = static_cast<uint32_t>(uids.value()[0]);
  (*token)[4] = static_cast<uint32_t>(gids.value()[0]);
  (*token)[5] = peer.pid;
  (*token)[7] = static_cast<uint32_t>(start.value());
  return 0;
}

}  // namespace

std::string ClientIdentity::text() const {
  return "pid " + std::to_string(pid) + " team " + ostrel::quoted(team) + " identifier " +
         ostrel::quoted(identifier) + " build " + ostrel::quoted(build);
}

Result<Peer> connectedPeer(int connectionFd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(connectionFd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Error::wrap("peer credentials", detail::errnoError(errno));
  }
  if (len != sizeof cred) return Error::wrap("peer credentials", detail::errnoError(EINVAL));
  Peer peer;
  peer.uid = cred.uid;
  peer.gid = cred.gid;
  // 0 when the peer is in a pid namespace this daemon cannot see into.
  peer.pid = cred.pid > 0 ? static_cast<uint32_t>(cred.pid) : 0;
  if (peer.pid != 0 && !kernelPinsPeers()) {
    if (auto pidfd = detail::openPidfd(peer.pid)) peer.pin = pinOf(pidfd.value());
  }
  return peer;
}

void pinPeer(int connectionFd, Peer& peer) {
  if (!peer.pin && peer.pid != 0 && kernelPinsPeers()) {
    int pidfd = -1;
    socklen_t len = sizeof pidfd;
    if (::getsockopt(connectionFd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 &&
        len == sizeof pidfd) {
      peer.pin = pinOf(pidfd);
    }
  }
  // The groups the peer held when it connected; a kernel without SO_PEERGROUPS leaves none, so
  // the peer's files are then opened with its user and group alone.
  std::vector<uint32_t> groups(64);
  for (int attempt = 0; attempt < 2; ++attempt) {
    socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(connectionFd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      break;
    }
    groups.clear();
    if (errno != ERANGE || attempt > 0) break;
    groups.resize(len / sizeof(gid_t) + 1);
  }
  peer.groups = std::move(groups);
}

MaybeError completePeer(Peer& peer) {
  AuditToken token{};
  if (readToken(peer, &token) != 0) {
    return Error::wrap("peer audit token", Error("LOCAL_PEERTOKEN unavailable"));
  }
  peer.token = token;
  return lookUpHome(peer);
}

Result<AuditToken> peerAuditToken(long long descriptor) {
  if (descriptor < 0 || descriptor > INT32_MAX) {
    return Error("socket descriptor " + std::to_string(descriptor) + " out of range");
  }
  const int fd = static_cast<int>(descriptor);
  Result<Peer> peer = connectedPeer(fd);
  AuditToken token{};
  if (peer) pinPeer(fd, peer.value());
  if (!peer || readToken(peer.value(), &token) != 0) return Error("LOCAL_PEERTOKEN unavailable");
  return token;
}

MaybeError lookUpHome(Peer& peer) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  const int rc = ::getpwuid_r(peer.uid, &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr) {
    return Error::wrap("look up uid " + std::to_string(peer.uid),
                       rc != 0 ? detail::errnoError(rc) : Error("unknown user id"));
  }
  peer.home = pw.pw_dir != nullptr ? pw.pw_dir : "";
  return std::nullopt;
}

Result<Peer> peerIdentity(int connectionFd) {
  struct stat st {};
  if (connectionFd < 0 || ::fstat(connectionFd, &st) != 0) {
    return Error::wrap("peer socket", detail::errnoError(connectionFd < 0 ? EBADF : errno));
  }
  int domain = 0;
  socklen_t len = sizeof domain;
  if (!S_ISSOCK(st.st_mode) ||
      ::getsockopt(connectionFd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) {
    return Error("not a unix connection");
  }
  Result<Peer> peer = connectedPeer(connectionFd);
  if (!peer) return peer;
  pinPeer(connectionFd, peer.value());
  if (MaybeError e = completePeer(peer.value())) return *e;
  return peer;
}

std::string clientRequirement(std::string_view bundleIdentifier, std::string_view teamId,
                              std::string_view alternateTeamId, std::string_view extraRequirement) {
  auto one = [&](std::string_view team) {
    return "anchor apple generic and identifier \"" + std::string(bundleIdentifier) +
           "\" and certificate leaf[subject.OU] = \"" + std::string(team) + "\"";
  };
  std::vector<std::string> parts{one(teamId)};
  if (!alternateTeamId.empty()) parts.push_back(one(alternateTeamId));
  if (!extraRequirement.empty()) parts.emplace_back(extraRequirement);
  if (parts.size() == 1) return parts.front();
  std::string joined = "(";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += ") or (";
    joined += parts[i];
  }
  return joined + ")";
}

std::string clientRequirement() {
  return clientRequirement(settings::appBundleIdentifier, settings::signingTeamId,
                           settings::alternateSigningTeamId, settings::extraClientRequirement);
}

uint64_t parseBuild(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return 0;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    const auto digit = static_cast<uint64_t>(text[i] - '0');
    // Beyond a signed 64-bit value the text is not a number either.
    if (value > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return negative ? 0 : value;
}

MaybeError checkBuild(const ClientIdentity& identity, std::string_view helperBuild) {
  if (helperBuild.empty()) return std::nullopt;
  const uint64_t h = parseBuild(helperBuild);
  if (h == 0) {
    return Error(identity.text() + ": helper build " + ostrel::quoted(helperBuild) +
                 " is not a number, serving nobody");
  }
  const uint64_t c = parseBuild(identity.build);
  if (c != 0 && c >= h) return std::nullopt;
  return Error(identity.text() + ": older than the helper build " + std::string(helperBuild));
}

ClientVerifier::ClientVerifier(const Paths& paths) : trustedClientFile_(paths.trustedClientFile) {}

MaybeError ClientVerifier::verifyClient(const Peer& peer) const {
  if (!peer.token) return Error("client has no audit token");
  const std::string requirement = clientRequirement();
  VerifyResult result;
  const int pinned = peer.pin && peer.pin->valid() ? peer.pin->get() : -1;
  const int rc = verifyProcess(*peer.token, pinned, requirement, trustedClientFile_, &result);
  ClientIdentity identity;
  identity.pid = (*peer.token)[5];
  identity.team = result.team;
  identity.identifier = result.identifier;
  identity.build = result.build;
  if (rc != 0) {
    return Error(identity.text() + ": " + result.step + ": " + std::to_string(result.status));
  }
  return checkBuild(identity, kHelperBuild);
}

}  // namespace ostrel
