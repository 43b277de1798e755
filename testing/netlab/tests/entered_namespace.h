// Puts the calling thread into a lab namespace and back into its own on destruction, so that the
// sockets the thread makes meanwhile (and threads it starts) belong to the lab. The lab kills
// every process whose main thread is in its namespaces, so this must end before the lab does.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "namespace.h"
#include "unique_fd.h"

namespace netlab {

class EnteredNamespace {
 public:
  explicit EnteredNamespace(const Namespace& ns)
      : own_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    if (!own_.valid()) throw LabError(std::string("open own netns: ") + std::strerror(errno));
    UniqueFd target(::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC));
    if (!target.valid() || ::setns(target.get(), CLONE_NEWNET) != 0) {
      throw LabError("setns " + ns.name() + ": " + std::strerror(errno));
    }
  }
  ~EnteredNamespace() {
    if (::setns(own_.get(), CLONE_NEWNET) != 0) std::abort();  // the lab would kill us
  }
  EnteredNamespace(const EnteredNamespace&) = delete;
  EnteredNamespace& operator=(const EnteredNamespace&) = delete;

 private:
  UniqueFd own_;
};

}  // namespace netlab
