// One network lab: a client namespace and an exit namespace joined by a veth pair, an exit core
// (a second real sing-box with a vless inbound per live exit) and the target service in the exit
// namespace. Layout in lab_topology.h. Construction builds and checks all of it; destruction
// ends everything it started and removes both namespaces. Namespace names carry this process's
// id, and every new lab first removes the namespaces of earlier runs that were killed.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "namespace.h"
#include "target_server.h"

namespace netlab {

class Lab {
 public:
  // `core` is the real sing-box executable the exit runs. Throws LabError.
  explicit Lab(const std::string& core);
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  [[nodiscard]] const Namespace& client() const { return *client_; }
  [[nodiscard]] const Namespace& exit() const { return *exit_; }
  // A private folder of this lab (mode 0700), removed with it; holds the exit core's files.
  [[nodiscard]] const std::string& workDir() const { return workDir_; }
  [[nodiscard]] const TargetServer& target() const { return *target_; }
  [[nodiscard]] pid_t exitCorePid() const { return exitCore_; }
  // The lab's own certificate authority (PEM), made for this lab only; it signed the target's
  // HTTPS certificate. A core started with SSL_CERT_FILE naming it trusts the target.
  [[nodiscard]] std::string caFile() const { return workDir_ + "/ca.pem"; }

  // Why a lab cannot be built on this machine (not root, no iproute2, no TUN device), or empty.
  [[nodiscard]] static std::string unavailableReason();
  // The prefix of every lab namespace name.
  static constexpr const char* kNamePrefix = "karvo-lab";

 private:
  void _buildLinks();
  void _makeCertificates();
  void _startExitCore(const std::string& core);
  void _teardown();

  std::string workDir_;
  std::unique_ptr<Namespace> client_;
  std::unique_ptr<Namespace> exit_;
  std::unique_ptr<TargetServer> target_;
  pid_t exitCore_ = -1;
};

// The exit core's configuration: a vless inbound per live exit on its address and port, each
// routed to a direct outbound that leaves from that same address.
[[nodiscard]] std::string exitCoreConfig();

}  // namespace netlab
