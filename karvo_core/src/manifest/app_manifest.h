// The manifest model: the locations, the proxy-core profile template and the update data that an
// access key leads to, read from the catalog's JSON object. Values are immutable once read.
#pragma once

#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace karvo {

using Json = nlohmann::ordered_json;

// A manifest that does not have the expected shape. The message is the whole English text
// ("manifest field error: ..."); toString() adds the type name in front.
class ManifestFormatException : public std::exception {
 public:
  explicit ManifestFormatException(std::string message) : message_(std::move(message)) {}

  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] std::string toString() const { return "ManifestFormatException: " + message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// The kind of ManifestFormatException raised when a catalog envelope is refused.
class SignedManifestRefused : public ManifestFormatException {
 public:
  using ManifestFormatException::ManifestFormatException;
};

enum class SubscriptionStatus { active, expired, depleted };

struct Location {
  std::string id;
  std::string name;
  std::string countryCode;
  std::vector<std::string> outboundTags;
  std::optional<std::string> city;  // none when absent, not a string or empty

  // The tag screens and preferences select this location by: its first outbound tag, or "auto"
  // (automatic exit choice) when it lists none.
  [[nodiscard]] std::string tag() const {
    return outboundTags.empty() ? std::string("auto") : outboundTags.front();
  }
};

struct Profile {
  std::string singboxVersion;  // the sing-box version the template is written for
  Json singbox;                // the configuration template, exactly as the catalog sent it
};

struct AppInfo {
  std::optional<Json> release;  // handed unchanged to the release-document check
};

class AppManifest {
 public:
  AppManifest(std::vector<Location> locations, Profile profile, AppInfo app)
      : locations_(std::move(locations)), profile_(std::move(profile)), app_(std::move(app)) {}

  // Reads a manifest object; throws ManifestFormatException at the first member that breaks a
  // rule. Members that the client checks but does not keep (schema, subscription, links,
  // speedTest, app.minVersion, app.updateUrl) are still required.
  [[nodiscard]] static AppManifest fromJson(const Json& object);

  [[nodiscard]] const std::vector<Location>& locations() const noexcept { return locations_; }
  [[nodiscard]] const Profile& profile() const noexcept { return profile_; }
  [[nodiscard]] const AppInfo& app() const noexcept { return app_; }

 private:
  std::vector<Location> locations_;
  Profile profile_;
  AppInfo app_;
};

}  // namespace karvo
