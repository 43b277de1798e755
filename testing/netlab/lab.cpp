// Building and tearing down the lab. Only `ip netns add` creates anything outside the lab's own
// namespaces (a name under /run/netns); every link, address and route is made with `ip -n`.
#include "lab.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "http_client.h"
#include "lab_topology.h"

namespace netlab {
namespace {

std::atomic<int> labCounter{0};

}  // namespace

std::string Lab::unavailableReason() {
  if (::geteuid() != 0) return "the network lab needs root (network namespaces, a TUN device)";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "the network lab needs /dev/net/tun";
  CommandResult r = runCommand({ipProgram(), "-V"});
  if (r.status != 0) return "the network lab needs iproute2 (ip)";
  return {};
}

Lab::Lab(const std::string& core) {
  if (std::string reason = unavailableReason(); !reason.empty()) throw LabError(reason);
  Namespace::removeStale(kNamePrefix);
  const std::string name = std::string(kNamePrefix) + "-" + std::to_string(::getpid()) + "-" +
                           std::to_string(labCounter++);
  char pattern[] = "/tmp/karvo-lab.XXXXXX";
  if (!::mkdtemp(pattern)) throw LabError("mkdtemp failed");
  workDir_ = pattern;
  try {
    client_ = std::make_unique<Namespace>(name + "-c");
    exit_ = std::make_unique<Namespace>(name + "-x");
    _buildLinks();
    _makeCertificates();
    target_ = std::make_unique<TargetServer>(*exit_, std::string(kTargetAddress), kTargetPort,
                                             kTargetTlsPort, workDir_ + "/target.pem",
                                             workDir_ + "/target.key");
    _startExitCore(core);
  } catch (...) {
    _teardown();
    throw;
  }
}

Lab::~Lab() {
  _teardown();
}

void Lab::_teardown() {
  target_.reset();
  if (exitCore_ > 0) {
    ::kill(exitCore_, SIGTERM);
    if (waitChild(exitCore_, 3s) == -1) {
      ::kill(exitCore_, SIGKILL);
      (void)waitChild(exitCore_, 3s);
    }
    exitCore_ = -1;
  }
  // Deleting a namespace kills whatever the lab's users left running inside it.
  client_.reset();
  exit_.reset();
  if (!workDir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(workDir_, ignored);
    workDir_.clear();
  }
}

void Lab::_buildLinks() {
  const std::string link(kLinkName);
  const std::string prefix = "/" + std::to_string(kLinkPrefix);
  client_->ip({"link", "add", link, "type", "veth", "peer", "name", link, "netns", exit_->name()});
  // No IPv6 link-local addresses: they would appear a moment after the link comes up (once
  // duplicate detection ends) and blur the routing state the tests compare.
  client_->ip({"link", "set", link, "addrgenmode", "none"});
  exit_->ip({"link", "set", link, "addrgenmode", "none"});
  // The global IPv6 addresses skip duplicate detection: usable at once, and nothing else on the
  // link could hold them.
  const std::string prefix6 = "/" + std::to_string(kLinkPrefix6);
  client_->ip({"addr", "add", std::string(kClientAddress) + prefix, "dev", link});
  client_->ip({"-6", "addr", "add", std::string(kClientAddress6) + prefix6, "dev", link, "nodad"});
  client_->ip({"link", "set", link, "up"});
  for (const LabExit& e : kExits) {
    exit_->ip({"addr", "add", std::string(e.address) + prefix, "dev", link});
  }
  exit_->ip({"-6", "addr", "add", std::string(kRouterAddress6) + prefix6, "dev", link, "nodad"});
  exit_->ip({"link", "set", link, "up"});
  exit_->ip({"addr", "add", std::string(kTargetAddress) + "/32", "dev", "lo"});
  exit_->ip({"-6", "addr", "add", std::string(kOutsideAddress6) + "/128", "dev", "lo"});
  // The client's default routes lead to the exit namespace: the core finds its outgoing
  // interface by them, and without a tunnel the target (and the outside IPv6 address) is
  // reached straight over the link.
  client_->ip({"route", "add", "default", "via", std::string(kExits[0].address), "dev", link});
  client_->ip({"-6", "route", "add", "default", "via", std::string(kRouterAddress6), "dev", link});
}

void Lab::_makeCertificates() {
  const std::string dir = workDir_ + "/";
  const std::string ec = "ec_paramgen_curve:P-256";
  runChecked({"openssl", "req",
              "-x509",   "-newkey",
              "ec",      "-pkeyopt",
              ec,        "-nodes",
              "-keyout", dir + "ca.key",
              "-out",    caFile(),
              "-days",   "2",
              "-subj",   "/CN=karvo netlab CA",
              "-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  runChecked({"openssl", "req", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout",
              dir + "target.key", "-out", dir + "target.csr", "-subj",
              "/CN=" + std::string(kTargetAddress)});
  std::ofstream(dir + "target.ext")
      << "subjectAltName=IP:" << kTargetAddress << "\nextendedKeyUsage=serverAuth\n";
  runChecked({"openssl", "x509", "-req", "-in", dir + "target.csr", "-CA", caFile(), "-CAkey",
              dir + "ca.key", "-CAcreateserial", "-out", dir + "target.pem", "-days", "2",
              "-extfile", dir + "target.ext"});
}

void Lab::_startExitCore(const std::string& core) {
  const std::string config = workDir_ + "/exit.json";
  std::ofstream(config) << exitCoreConfig();
  const std::string log = workDir_ + "/exit.log";
  exitCore_ = exit_->spawn({core, "run", "-c", config}, log, SIGKILL, {});
  // Ready once every live exit accepts connections; bounded to 10 s.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (const LabExit& e : kExits) {
    if (!e.live) continue;
    for (;;) {
      try {
        (void)connectIn(*exit_, std::string(e.address), e.port, 500ms);
        break;
      } catch (const LabError&) {
        std::ifstream in(log);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (waitChild(exitCore_, 0ms) != -1) {
          exitCore_ = -1;
          throw LabError("the exit core ended at start: " + text);
        }
        if (std::chrono::steady_clock::now() > deadline) {
          throw LabError("the exit core did not listen on " + std::string(e.address) +
                         " within 10 s: " + text);
        }
        std::this_thread::sleep_for(20ms);
      }
    }
  }
}

}  // namespace netlab
