// Development fixtures.
#include "harness/fixture.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <iterator>

namespace karvo {

namespace {

// Turns the JSON text of a fixture into a Fixture value. readFixture loads the bytes and hands
// them to parseFixture, which takes the root object member by member and passes the subscription,
// tunnel and update objects to converters of their own. Names become enum values by their position
// in a list, so those lists and the enums must keep the same order. The first FixtureError ends
// the parse, and the caller gets no partly filled Fixture.
std::optional<SubscriptionPhase> phaseNamed(const QString& name) {
  // The scan stops at `deleting`, so that must stay the last enumerator and the values must run
  // from 0 without gaps; a phase placed after it would never be found.
  for (int i = 0; i <= static_cast<int>(SubscriptionPhase::deleting); ++i) {
    const auto phase = static_cast<SubscriptionPhase>(i);
    if (name.toStdString() == subscriptionPhaseName(phase)) return phase;
  }
  return std::nullopt;
}

std::optional<StartupNotifier::Phase> startupNamed(const QString& name) {
  // The index is cast straight to the phase: "manifest" at index 2 becomes the phase with value 2.
  // Reordering either side silently changes what a fixture means.
  static const char* const names[] = {"prefs", "cache", "manifest", "engine", "ready"};
  for (int i = 0; i < 5; ++i) {
    if (name == QLatin1String(names[i])) return static_cast<StartupNotifier::Phase>(i);
  }
  return std::nullopt;
}

SubscriptionSnapshot snapshotFrom(const QJsonObject& o) {
  SubscriptionSnapshot s;
  // An absent phase counts as "ready", so a subscription given only by its locations is enough for
  // a working screen.
  const auto phase = phaseNamed(o.value(QStringLiteral("phase")).toString(QStringLiteral("ready")));
  if (!phase) throw FixtureError("subscription.phase is not a subscription phase");
  s.phase = *phase;
  if (o.contains(QStringLiteral("message"))) {
    s.message = o.value(QStringLiteral("message")).toString().toStdString();
  }
  s.fromCache = o.value(QStringLiteral("fromCache")).toBool(false);
  // An absent list leaves the manifest untouched, while an empty list still sets one, with no
  // locations in it.
  if (o.contains(QStringLiteral("locations"))) {
    if (!o.value(QStringLiteral("locations")).isArray()) {
      throw FixtureError("subscription.locations is not a list");
    }
    std::vector<Location> locations;
    for (const QJsonValue& v : o.value(QStringLiteral("locations")).toArray()) {
      const QJsonObject l = v.toObject();
      Location loc;
      loc.id = l.value(QStringLiteral("id")).toString().toStdString();
      loc.name = l.value(QStringLiteral("name")).toString().toStdString();
      loc.countryCode = l.value(QStringLiteral("countryCode")).toString().toStdString();
      const QString city = l.value(QStringLiteral("city")).toString();
      // An absent city and an empty one are treated alike: loc.city keeps its default.
      if (!city.isEmpty()) loc.city = city.toStdString();
      for (const QJsonValue& t : l.value(QStringLiteral("tags")).toArray()) {
        loc.outboundTags.push_back(t.toString().toStdString());
      }
      locations.push_back(std::move(loc));
    }
    s.manifest = AppManifest(std::move(locations), Profile{}, AppInfo{});
  }
  return s;
}

// `member` is used only in the error text. A value that is not a string reads as empty text, fails
// to parse and is reported the same way.
QDateTime timeFrom(const QJsonValue& v, const char* member) {
  QDateTime t = QDateTime::fromString(v.toString(), Qt::ISODateWithMs);
  if (!t.isValid()) throw FixtureError(std::string(member) + " is not an ISO 8601 time");
  return t;
}

TunnelStatus tunnelFrom(const QJsonObject& o) {
  TunnelStatus status;
  const std::string name = o.value(QStringLiteral("state")).toString().toStdString();
  bool known = false;
  // The index of the matching name is the enum value, so kTunnelStateNames must follow the order
  // of TunnelState.
  for (int i = 0; i < static_cast<int>(std::size(kTunnelStateNames)); ++i) {
    if (kTunnelStateNames[i] == name) {
      status.state = static_cast<TunnelState>(i);
      known = true;
    }
  }
  if (!known) throw FixtureError("tunnel.state is not a tunnel state");
  if (o.contains(QStringLiteral("error"))) {
    status.error = o.value(QStringLiteral("error")).toString().toStdString();
  }
  if (o.contains(QStringLiteral("since"))) {
    // The instant stays the same and only its representation changes: 11:58 UTC becomes 14:58 on a
    // machine at UTC+3.
    status.since = timeFrom(o.value(QStringLiteral("since")), "tunnel.since").toLocalTime();
  }
  if (o.contains(QStringLiteral("blocking"))) {
    const QJsonValue blocking = o.value(QStringLiteral("blocking"));
    // Checked strictly because toBool() would quietly turn the string "true" into false.
    if (!blocking.isBool()) throw FixtureError("tunnel.blocking is not true or false");
    status.blocking = blocking.toBool();
  }
  return status;
}

UpdateFlow updateFrom(const QJsonObject& o) {
  static const char* const names[] = {
      "idle", "downloading", "ready", "installing", "needsPermission", "failed", "rejected"};
  UpdateFlow flow;
  const QString phase = o.value(QStringLiteral("phase")).toString(QStringLiteral("idle"));
  // The distance from the start of `names` is the enum value, so "ready" gives 2; reaching the end
  // means the name is unknown.
  const auto* at = std::find_if(std::begin(names), std::end(names),
                                [&](const char* n) { return phase == QLatin1String(n); });
  if (at == std::end(names)) throw FixtureError("update.phase is not an update phase");
  flow.phase = static_cast<UpdatePhase>(at - std::begin(names));
  PlatformRelease release;
  // Version and build have fallbacks and the release is set for each phase, so a fixture naming
  // just the phase still has a release to show.
  release.version =
      o.value(QStringLiteral("version")).toString(QStringLiteral("1.4.0")).toStdString();
  release.build = o.value(QStringLiteral("build")).toInteger(2030);
  flow.release = release;
  // Out-of-range progress is pulled in rather than refused: 1.7 becomes 1.0 and -0.2 becomes 0.0.
  flow.progress = std::clamp(o.value(QStringLiteral("progress")).toDouble(0), 0.0, 1.0);
  return flow;
}

}  // namespace

Fixture parseFixture(const QByteArray& json) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
  // A top-level array parses without an error, so the object check is needed as well.
  if (error.error != QJsonParseError::NoError || !doc.isObject()) {
    throw FixtureError("not a JSON object");
  }
  const QJsonObject root = doc.object();
  Fixture f;
  if (root.contains(QStringLiteral("prefs"))) {
    if (!root.value(QStringLiteral("prefs")).isObject())
      throw FixtureError("prefs is not an object");
    // Written out again from the parsed object, so the text holds the same data but not the file's
    // spacing.
    f.prefsJson = QJsonDocument(root.value(QStringLiteral("prefs")).toObject())
                      .toJson(QJsonDocument::Compact)
                      .toStdString();
  }
  if (root.contains(QStringLiteral("subscription"))) {
    f.subscription = snapshotFrom(root.value(QStringLiteral("subscription")).toObject());
  }
  if (root.contains(QStringLiteral("startup"))) {
    f.startup = startupNamed(root.value(QStringLiteral("startup")).toString());
    if (!f.startup) throw FixtureError("startup is not a start-up phase");
  }
  // An absent list reads as an empty array and the loop does not run. The words are passed on
  // unchecked.
  for (const QJsonValue& v : root.value(QStringLiteral("storeFailures")).toArray()) {
    f.storeFailures.push_back(v.toString().toStdString());
  }
  f.autoExit = root.value(QStringLiteral("autoExit")).toString();
  // These members are assigned even when absent, so the fallbacks here (true, and -1 below) must
  // match the defaults in Fixture.
  f.motion = root.value(QStringLiteral("motion")).toBool(true);
  f.open = root.value(QStringLiteral("open")).toString();
  f.loadingFloor = root.value(QStringLiteral("loadingFloor")).toDouble(-1);
  if (root.contains(QStringLiteral("tunnel"))) {
    f.tunnel = tunnelFrom(root.value(QStringLiteral("tunnel")).toObject());
  }
  // Absence leaves the optional empty, which is different from an explicit false.
  if (root.contains(QStringLiteral("online"))) {
    if (!root.value(QStringLiteral("online")).isBool()) throw FixtureError("online is not a bool");
    f.online = root.value(QStringLiteral("online")).toBool();
  }
  if (root.contains(QStringLiteral("update"))) {
    f.update = updateFrom(root.value(QStringLiteral("update")).toObject());
  }
  // A negative delay becomes 0.
  f.storeDelayMs = std::max(0, root.value(QStringLiteral("storeDelayMs")).toInt(0));
  if (root.contains(QStringLiteral("clock")))
    f.clock = timeFrom(root.value(QStringLiteral("clock")), "clock");
  return f;
}

Fixture readFixture(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    throw FixtureError("cannot read " + path.toStdString());
  }
  return parseFixture(file.readAll());
}

}  // namespace karvo
