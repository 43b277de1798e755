// A plain TCP service on an address of a lab namespace, for the lab tests and benchmarks that
// need more than the target's HTTP: an echo (each connection gets back what it sends), a sink
// (reads to the end and counts) or a peer reporter (after the client's first bytes, answers with
// the address it saw and closes). Each connection is served on a thread of its own until the
// server is destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "namespace.h"

namespace netlab {

class StreamServer {
 public:
  enum class Mode { Echo, Sink, Peer };

  // Listens at once on `address`:`port` (IPv4) inside `ns`; throws LabError.
  StreamServer(const Namespace& ns, const std::string& address, uint16_t port, Mode mode);
  ~StreamServer();
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  // Bytes read from all connections so far.
  [[nodiscard]] uint64_t bytesReceived() const { return bytesReceived_.load(); }

 private:
  struct Connection {
    int fd;
    bool done = false;  // its thread has finished and closed fd; guarded by mutex_
    std::thread thread;
  };

  void _accept();
  void _serve(Connection* connection, const std::string& peer);

  Mode mode_;
  UniqueFd listener_;
  UniqueFd stopRead_;
  UniqueFd stopWrite_;
  std::atomic<uint64_t> bytesReceived_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> connections_;  // guarded by mutex_
};

// A connection from inside `ns` to `host`:`port` (connectIn), then made blocking with `timeout`
// on every receive and send, as a plain client of these servers uses it. Throws LabError.
[[nodiscard]] UniqueFd connectBlocking(const Namespace& ns, const std::string& host,
                                       uint16_t port, std::chrono::milliseconds timeout);

}  // namespace netlab
