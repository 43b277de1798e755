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
//     "open": "menu" | "servers" | "changeKeyConfirm" | "changeKeyFailure" | "languageMenu",
//     "tunnel": { "state": "connected", "error": "...", "since": "2026-01-01T11:58:00Z",
//                 "blocking": true },
//     "online": false,
//     "update": { "phase": "downloading", "version": "1.4.0", "build": 2030, "progress": 0.42 },
//     "clock": "2026-01-01T12:00:00Z",                      (the time every screen reads)
//     "storeDelayMs": 5000                  (secure storage answers from then on)
//   }
//
// Members are optional. A malformed file is an error naming the member.
#pragma once

#include <QDateTime>
#include <QString>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/tunnel_engine.h"
#include "state/startup_state.h"
#include "subscription/subscription_provider.h"
#include "update/update_flow.h"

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
  // The engine's status (a stand-in engine reports it and accepts every call).
  std::optional<TunnelStatus> tunnel;
  // Connectivity as the network monitor reports it.
  std::optional<bool> online;
  // The update flow's state, shown as it is.
  std::optional<UpdateFlow> update;
  // A clock standing at this time.
  std::optional<QDateTime> clock;
  int storeDelayMs = 0;
};

// Throws FixtureError for an unreadable file or a member of the wrong kind.
[[nodiscard]] Fixture readFixture(const QString& path);
[[nodiscard]] Fixture parseFixture(const QByteArray& json);

}  // namespace karvo
