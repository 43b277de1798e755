// netlab: the network lab as a program, for the demo and for people.
//   netlab up --core PATH   build a lab, print one line
//                             "netlab ready client=NS exit=NS target=ADDRESS:PORT"
//                           and keep it until SIGINT, SIGTERM or SIGHUP, or until standard input
//                           closes; then remove it
//   netlab clean            remove the namespaces of lab runs that were killed
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "lab.h"
#include "lab_topology.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: netlab up --core PATH | netlab clean\n");
  return 2;
}

// Waits for a stop signal or the end of standard input (the parent went away).
void waitForStop() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  timespec interval{0, 200 * 1000 * 1000};
  for (;;) {
    if (sigtimedwait(&signals, nullptr, &interval) > 0) return;
    pollfd in{0, POLLIN, 0};
    if (::poll(&in, 1, 0) > 0) {
      char buffer[256];
      if (::read(0, buffer, sizeof buffer) <= 0) return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "clean") == 0) {
    netlab::Namespace::removeStale(netlab::Lab::kNamePrefix);
    return 0;
  }
  if (argc != 4 || std::strcmp(argv[1], "up") != 0 || std::strcmp(argv[2], "--core") != 0) {
    return usage();
  }
  // Block the stop signals before any thread starts, so every thread inherits the mask and only
  // waitForStop receives them.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    netlab::Lab lab(argv[3]);
    std::printf("netlab ready client=%s exit=%s target=%s:%u\n", lab.client().name().c_str(),
                lab.exit().name().c_str(), std::string(netlab::kTargetAddress).c_str(),
                netlab::kTargetPort);
    std::fflush(stdout);
    waitForStop();
  } catch (const netlab::LabError& e) {
    std::fprintf(stderr, "netlab: %s\n", e.what());
    return 1;
  }
  return 0;
}
