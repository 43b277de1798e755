// The real proxy core on the loopback address for the statistics tests and benchmark: a core with
// a mixed (SOCKS5/HTTP) inbound, a direct outbound and its control API; an echo server behind it;
// SOCKS5 connections through it that move bytes or stay open; and a relay in front of the
// control API whose connections can be cut while the core keeps running.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace karvo::engine::testing {

// A free TCP port on 127.0.0.1 (free when asked; good enough for a test's own processes).
[[nodiscard]] int freePort();

class CoreProcess {
 public:
  CoreProcess(std::string core, int proxyPort, int apiPort, std::string secret);
  ~CoreProcess();
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;

  // Starts the core and waits up to 10 s for its control API; false with the reason in error().
  bool start();
  void kill();
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  std::string core_;
  int proxyPort_;
  int apiPort_;
  std::string secret_;
  std::string dir_;
  pid_t pid_ = -1;
  std::string error_;
};

// Accepts connections and sends back what each sends, until destroyed.
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A TCP connection to 127.0.0.1:`targetPort` through the core's SOCKS5 inbound; -1 on failure.
[[nodiscard]] int socksConnect(int proxyPort, int targetPort);
// Sends `bytes` over an echo connection and reads them back; false on failure.
[[nodiscard]] bool echoBytes(int fd, size_t bytes);

// A TCP relay from its own port to 127.0.0.1:`targetPort`.
class Relay {
 public:
  explicit Relay(int targetPort);
  ~Relay();
  [[nodiscard]] int port() const { return port_; }
  // Cuts every relayed connection (both ends see them reset or closed); new ones still relay.
  void cutAll();

 private:
  void _pipe(int client);

  int fd_ = -1;
  int port_ = 0;
  int target_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> pipes_;
  std::thread thread_;
};

}  // namespace karvo::engine::testing
