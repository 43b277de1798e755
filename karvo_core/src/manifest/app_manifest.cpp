// Reading the manifest object, member by member in a fixed order, stopping at the first error.
#include "manifest/app_manifest.h"

#include <cstdint>
#include <string_view>

namespace karvo {
namespace {

// Milliseconds since the epoch may not reach further than this either way (the range of a
// JavaScript date), so a stored time always converts to a calendar date.
constexpr std::uint64_t kMaxTimeMagnitude = 8'640'000'000'000'000ULL;

// Puts the common lead-in before each reason. It does not return, so code after a failed check can
// rely on the value.
[[noreturn]] void fail(const std::string& description) {
  throw ManifestFormatException("manifest field error: " + description);
}

// type_name() says "number" for both kinds, so integers are told apart first; is_number() is true
// for them as well.
std::string typeName(const Json& value) {
  if (value.is_number_integer()) return "integer";
  if (value.is_number()) return "number";
  return value.type_name();
}

// Member `name` of `object` (described by `path`); absent or null is an error.
const Json& required(const Json& object, std::string_view name, const std::string& path) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) fail("missing " + path);
  return *it;
}

// Compares the exact stored type, which suits objects and arrays. The JSON library keeps signed
// and unsigned integers as different types, so integers go through integerMember() instead. The
// returned reference points into `object`.
const Json& requiredOf(const Json& object, std::string_view name, const std::string& path,
                       Json::value_t type, const char* expected) {
  const Json& value = required(object, name, path);
  if (value.type() != type) fail(path + " is not " + expected + " (" + typeName(value) + ")");
  return value;
}

const Json& objectMember(const Json& object, std::string_view name, const std::string& path) {
  return requiredOf(object, name, path, Json::value_t::object, "an object");
}

const Json& listMember(const Json& object, std::string_view name, const std::string& path) {
  return requiredOf(object, name, path, Json::value_t::array, "a list");
}

// Takes the value itself rather than a member name, so that list elements, which have only an
// index, get the same check as members.
std::string stringValue(const Json& value, const std::string& path) {
  if (!value.is_string()) fail(path + " is not a string (" + typeName(value) + ")");
  return value.get<std::string>();
}

std::string stringMember(const Json& object, std::string_view name, const std::string& path) {
  return stringValue(required(object, name, path), path);
}

// Goes by how the number is stored, not by its value: 5 passes, while 5.0 is a floating-point
// number and fails.
const Json& integerMember(const Json& object, std::string_view name, const std::string& path) {
  const Json& value = required(object, name, path);
  if (!value.is_number_integer()) fail(path + " is not an integer (" + typeName(value) + ")");
  return value;
}

void timeMember(const Json& object, std::string_view name, const std::string& path) {
  const Json& value = integerMember(object, name, path);
  std::uint64_t magnitude;
  // A value above the signed 64-bit maximum is stored unsigned; read as int64_t it would turn
  // negative and could slip under the limit.
  if (value.is_number_unsigned()) {
    magnitude = value.get<std::uint64_t>();
  } else {
    std::int64_t v = value.get<std::int64_t>();
    // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive
    // counterpart does not fit that type: -5 becomes 0 - (2^64 - 5) = 5.
    magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  }
  if (magnitude > kMaxTimeMagnitude) fail(path + " is out of range: " + value.dump());
}

// Returns nothing: the values are checked and then dropped. The three counters may be any integer,
// negative ones included.
void readSubscription(const Json& manifest) {
  const Json& sub = objectMember(manifest, "subscription", "subscription");
  stringMember(sub, "name", "subscription.name");
  std::string status = stringMember(sub, "status", "subscription.status");
  if (status != "active" && status != "expired" && status != "depleted") {
    fail("unknown subscription status: " + status);
  }
  integerMember(sub, "up", "subscription.up");
  integerMember(sub, "down", "subscription.down");
  integerMember(sub, "total", "subscription.total");
  timeMember(sub, "expiresAt", "subscription.expiresAt");
  timeMember(sub, "resetAt", "subscription.resetAt");
}

Location readLocation(const Json& item, const std::string& path) {
  if (!item.is_object()) fail(path + " is not an object (" + typeName(item) + ")");
  Location location;
  // The city is optional, so a wrong type or an empty string leaves it unset instead of failing
  // the manifest.
  auto city = item.find("city");
  if (city != item.end() && city->is_string() && !city->get_ref<const std::string&>().empty()) {
    location.city = city->get<std::string>();
  }
  location.id = stringMember(item, "id", path + ".id");
  location.name = stringMember(item, "name", path + ".name");
  location.countryCode = stringMember(item, "countryCode", path + ".countryCode");
  const Json& tags = listMember(item, "outboundTags", path + ".outboundTags");
  // An empty list passes, and Location::tag() then gives "auto". The index goes into the path, so
  // an error reads like "locations[2].outboundTags[0] is not a string (integer)".
  for (size_t i = 0; i < tags.size(); ++i) {
    location.outboundTags.push_back(
        stringValue(tags[i], path + ".outboundTags[" + std::to_string(i) + "]"));
  }
  return location;
}

AppManifest read(const Json& manifest) {
  if (!manifest.is_object()) fail("the manifest is not an object (" + typeName(manifest) + ")");

  // Only the type matters here; no schema number is refused.
  integerMember(manifest, "schema", "schema");
  readSubscription(manifest);

  std::vector<Location> locations;
  const Json& items = listMember(manifest, "locations", "locations");
  for (size_t i = 0; i < items.size(); ++i) {
    locations.push_back(readLocation(items[i], "locations[" + std::to_string(i) + "]"));
  }

  const Json& profileObject = objectMember(manifest, "profile", "profile");
  Profile profile;
  profile.singboxVersion = stringMember(profileObject, "singboxVersion", "profile.singboxVersion");
  // Only being an object is checked here; ProfileBuilder::validate() checks what the template
  // holds.
  profile.singbox = objectMember(profileObject, "singbox", "profile.singbox");

  const Json& links = listMember(manifest, "links", "links");
  for (size_t i = 0; i < links.size(); ++i) {
    stringValue(links[i], "links[" + std::to_string(i) + "]");
  }

  const Json& speedTest = objectMember(manifest, "speedTest", "speedTest");
  stringMember(speedTest, "url", "speedTest.url");
  integerMember(speedTest, "maxBytes", "speedTest.maxBytes");

  const Json& app = objectMember(manifest, "app", "app");
  stringMember(app, "minVersion", "app.minVersion");
  stringMember(app, "updateUrl", "app.updateUrl");
  AppInfo info;
  auto release = app.find("release");
  // A null release counts as absent; any other value is kept as it is, whatever its type.
  if (release != app.end() && !release->is_null()) info.release = *release;

  return AppManifest(std::move(locations), std::move(profile), std::move(info));
}

}  // namespace

AppManifest AppManifest::fromJson(const Json& object) {
  try {
    return read(object);
  } catch (const ManifestFormatException&) {
    // The message already has its lead-in and path, so it passes on unchanged.
    throw;
  } catch (const Json::exception& e) {
    // Anything the JSON library raises while reading is a malformed manifest as well.
    throw ManifestFormatException(std::string("manifest field error: ") + e.what());
  }
}

}  // namespace karvo
