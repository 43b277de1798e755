// TCP listeners that stand for the exits of the default catalog: each accepts connections and
// closes them at once, which is all a delay test needs. A test can take an exit down (its port
// refuses connections) and bring it back on the same port while the server runs, through the
// routes installed by installExitControl.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace catalogserver {

class ExitListeners {
 public:
  ExitListeners(const std::string& bindAddress, size_t count);
  ~ExitListeners();
  ExitListeners(const ExitListeners&) = delete;
  ExitListeners& operator=(const ExitListeners&) = delete;

  [[nodiscard]] const std::vector<uint16_t>& ports() const { return _ports; }
  // Closes or reopens the listener of exit `index`; false when the index is out of range or the
  // port cannot be bound again.
  bool setUp(size_t index, bool up);
  [[nodiscard]] bool isUp(size_t index) const;

 private:
  void _run();
  void _wakeThread();
  int _listen(uint16_t port) const;

  std::string _bind;
  mutable std::mutex _mutex;
  std::vector<int> _fds;  // -1 while an exit is down
  std::vector<uint16_t> _ports;
  int _wake[2] = {-1, -1};
  bool _stopping = false;
  std::thread _thread;
};

// GET  /test/exits              {"TAG": {"port": N, "up": true|false}, ...}
// POST /test/exits/TAG/down     the exit's port refuses connections (204)
// POST /test/exits/TAG/up       it accepts them again, on the same port (204)
// An unknown tag answers 404.
void installExitControl(httplib::Server& server, ExitListeners& exits,
                        const std::vector<std::string>& tags);

}  // namespace catalogserver
