// A development fixture: the state below the view, read from a JSON file, so that a person or a
// test can put any screen into any state without servers or secure storage.
//
//   {
//     "prefs": { ...the preference document... },
//     "subscription": { "phase": "ready", "message": "...", "fromCache": false,
//                       "locations": [ { "id", "name", "countryCode", "city", "tags": [..] } ] },
//     "startup": "prefs" | "cache" | "manifest" | "engine" | "ready",   (held there)
//     "storeFailures": [ "read" | "write" | "delete", ... ],
//     "autoExit": "location id",
//     "motion": false,
//     "loadingFloor": 0.5,
//     "open": "menu" | "servers" | "changeKeyConfirm" | "changeKeyFailure" | "languageMenu"
//   }
//
// Members are optional. A malformed file is an error naming the member.
#pragma once

#include <QString>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "state/startup_state.h"
#include "subscription/subscription_provider.h"

namespace karvo {

class FixtureError : public std::runtime_error {
 public:
  explicit FixtureError(const std::string& what) : std::runtime_error("fixture: " + what) {}
};

struct Fixture {
  std::optional<std::string> prefsJson;
  std::optional<SubscriptionSnapshot> subscription;
  std::optional<StartupNotifier::Phase> startup;
  std::vector<std::string> storeFailures;
  QString autoExit;
  bool motion = true;
  // What is open over the screen: "menu", "servers", "changeKeyConfirm", "changeKeyFailure" or
  // "languageMenu".
  QString open;
  // Holds the loading screen's floor animation at this value (0 to 1); negative: runs freely.
  double loadingFloor = -1;
};

// Throws FixtureError for an unreadable file or a member of the wrong kind.
[[nodiscard]] Fixture readFixture(const QString& path);
[[nodiscard]] Fixture parseFixture(const QByteArray& json);

}  // namespace karvo
