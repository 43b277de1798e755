// Whether the helper daemon can be used now, and the registration decision procedure.
#include "helper_service.h"

#include <memory>

#include "helper_client.h"
#include "socket_transport.h"

namespace karvo::engine::HelperService {

bool isBundled() {
  // The daemon is a systemd system service installed by the package, never a job file of ours.
  return false;
}

void prepare(const Completion& completion) {
  // Not bundled: the system, not the app, keeps the daemon running, so there is nothing to
  // register or approve and start finds the socket or reports the helper missing.
  completion(true);
}

void prepare(HelperRegistration& registration, const std::function<bool()>& responds,
             const std::function<void()>& openSettings, const Completion& completion,
             const LogLine& log) {
  switch (registration.status()) {
    case RegistrationStatus::enabled:
      if (responds()) {
        completion(true);
        return;
      }
      // Registered but silent: renew the registration.
      registration.unregisterService(
          [&registration, openSettings, completion, log](std::optional<std::string> error) {
            if (error) {
              log("karvo: helper unregister for recovery: " + *error);
              openSettings();
              completion(false);
              return;
            }
            requestApproval(registration, openSettings, completion, log);
          });
      return;
    case RegistrationStatus::requiresApproval:
      openSettings();
      completion(false);
      return;
    case RegistrationStatus::notRegistered:
    case RegistrationStatus::notFound:
      requestApproval(registration, openSettings, completion, log);
      return;
  }
}

void requestApproval(HelperRegistration& registration, const std::function<void()>& openSettings,
                     const Completion& completion, const LogLine& log) {
  if (std::optional<std::string> error = registration.registerService()) {
    log("karvo: helper registration: " + *error);
  }
  const bool enabled = registration.status() == RegistrationStatus::enabled;
  if (!enabled) openSettings();
  completion(enabled);
}

bool helperResponds(const std::string& socketPath, std::chrono::milliseconds wait,
                    const std::function<bool(std::chrono::milliseconds)>& sleep) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    try {
      HelperClient client(
          std::make_shared<SocketTransport>(socketPath, std::chrono::milliseconds(10000)));
      (void)client.send({{"op", "status"}});
      return true;
    } catch (const HelperError&) {
      // No answer: silence until the next try.
    } catch (const std::exception&) {
      return true;  // an answer that does not parse is still an answer
    }
    if (!sleep(kRespondsSpacing)) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

}  // namespace karvo::engine::HelperService
