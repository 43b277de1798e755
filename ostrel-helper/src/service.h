// The request service on the daemon's socket: one event loop accepts connections and serves each
// as a small state machine, answering its request lines one after another. Requests that may
// block go to a few worker threads while their connection waits. Each user may hold a limited
// number of connections, and a connection that completes no line within the idle limit is
// closed: one user of the socket group must not be able to shut the others out.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include "connection.h"
#include "dispatch.h"
#include "error.h"
#include "refusal_log.h"
#include "runner.h"

namespace ostrel {

struct ServiceLimits {
  // Connections one user may hold open at once; further ones are closed as soon as accepted.
  size_t connectionsPerUid = 128;
  // How long a connection may go without completing a request line (from its accept or its last
  // answered line) before it is closed without an answer; an answer the client does not read
  // counts against the same limit. Far longer than any real client needs.
  std::chrono::milliseconds idleLimit = std::chrono::seconds(30);
  // Requests that may block (client checks, starts, stops) running at once; later ones wait.
  size_t workers = 2;
};

// Work the daemon runs on the service's loop beside the connections. Each must return quickly.
struct ServiceTimer {
  std::chrono::milliseconds interval;
  std::function<void()> run;
};
struct ServiceWatch {
  int fd;  // read by `run` once it is readable (a signalfd, say)
  std::function<void()> run;
};

// Accepts connections on `listenFd` forever and serves them. Returns only when accepting fails
// for good. Shortages of descriptors or memory are waited out rather than ending the daemon (and
// with it the running core).
Error serve(int listenFd, Runner& runner, const Admission& admission, const ServiceLimits& limits,
            RefusalLog& refusals, std::vector<ServiceTimer> timers = {},
            std::vector<ServiceWatch> watches = {});

}  // namespace ostrel
