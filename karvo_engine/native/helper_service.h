// Whether the helper daemon can be used now, and the registration decision procedure.
//
// On Linux the package installs the daemon as a systemd system service: the app carries no job
// file, so isBundled() is false, start does not wait for the socket, and prepare() answers true
// without touching any registration. The decision procedure below is the one a platform with a
// user-approved service registration runs; it is written against HelperRegistration so that any
// such facility (and a fake in tests) serves.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace karvo::engine {

// The platform's registration states, with its values.
enum class RegistrationStatus {
  notRegistered = 0,
  enabled = 1,
  requiresApproval = 2,
  notFound = 3
};

class HelperRegistration {
 public:
  virtual ~HelperRegistration() = default;
  [[nodiscard]] virtual RegistrationStatus status() = 0;
  // An error description, or nothing on success.
  [[nodiscard]] virtual std::optional<std::string> registerService() = 0;
  // `completion` receives an error description or nothing; it may run on another thread.
  virtual void unregisterService(std::function<void(std::optional<std::string>)> completion) = 0;
};

namespace HelperService {

using Completion = std::function<void(bool ready)>;
using LogLine = std::function<void(const std::string&)>;

inline constexpr std::chrono::milliseconds kRespondsWait{12000};
inline constexpr std::chrono::milliseconds kRespondsSpacing{100};

// True when the daemon ships inside the application and the system starts it on demand.
[[nodiscard]] bool isBundled();

// The plugin's entry point for "prepare".
void prepare(const Completion& completion);

// The decision procedure. `log` receives the lines for the system log.
void prepare(HelperRegistration& registration, const std::function<bool()>& responds,
             const std::function<void()>& openSettings, const Completion& completion,
             const LogLine& log);

void requestApproval(HelperRegistration& registration, const std::function<void()>& openSettings,
                     const Completion& completion, const LogLine& log);

// Tries {"op": "status"} on `socketPath` until any answer comes (true) or `wait` has passed
// (false); at least one try. `sleep` waits between tries and returns false to give up early.
[[nodiscard]] bool helperResponds(const std::string& socketPath, std::chrono::milliseconds wait,
                                  const std::function<bool(std::chrono::milliseconds)>& sleep);

}  // namespace HelperService
}  // namespace karvo::engine
