// The lab's target service on an address inside the exit namespace: plain HTTP that answers every
// request with the peer address it saw (one line) after reading the request body, and HTTPS with
// the lab's own certificate, which the core's delay test needs (its control API measures delays
// only over https). Each runs on a thread of its own until destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "namespace.h"

namespace netlab {

class TargetServer {
 public:
  // Listens at once on `port` (HTTP) and `tlsPort` (HTTPS with the PEM files `certFile` and
  // `keyFile`); throws LabError. Serves until destroyed.
  TargetServer(const Namespace& ns, const std::string& address, uint16_t port, uint16_t tlsPort,
               const std::string& certFile, const std::string& keyFile);
  ~TargetServer();
  TargetServer(const TargetServer&) = delete;
  TargetServer& operator=(const TargetServer&) = delete;

  // Request body bytes received so far, over all connections.
  [[nodiscard]] uint64_t bytesReceived() const { return bytesReceived_.load(); }

 private:
  void _serve();
  void _answer(int fd, const std::string& peer);
  void _startTls(const Namespace& ns, const std::string& address, uint16_t port,
                 const std::string& certFile, const std::string& keyFile);

  struct Tls;
  std::unique_ptr<Tls> tls_;

  UniqueFd listener_;
  UniqueFd stopRead_;
  UniqueFd stopWrite_;
  std::atomic<uint64_t> bytesReceived_{0};
  std::thread thread_;
};

}  // namespace netlab
