// The control-API endpoint of a core configuration.
#include "clash_config.h"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace karvo::engine {

namespace detail {

// Walks down one level at a time and gives up at the first missing or mistyped member, so a
// malformed profile yields nothing instead of throwing.
std::optional<ClashApi> readClashApi(const Json& profile) {
  if (!profile.is_object()) return std::nullopt;
  auto experimental = profile.find("experimental");
  if (experimental == profile.end() || !experimental->is_object()) return std::nullopt;
  auto api = experimental->find("clash_api");
  if (api == experimental->end() || !api->is_object()) return std::nullopt;
  auto controller = api->find("external_controller");
  auto secret = api->find("secret");
  if (controller == api->end() || !controller->is_string() || secret == api->end() ||
      !secret->is_string()) {
    return std::nullopt;
  }
  const std::string text = controller->get<std::string>();
  const size_t colon = text.rfind(':');
  // The host is compared as text, so "localhost:9090" is refused even where it names the same
  // address.
  if (colon == std::string::npos || text.substr(0, colon) != "127.0.0.1") return std::nullopt;
  const std::string digits = text.substr(colon + 1);
  // Five digits at most keep `port` far from int overflow; "70000" gets through the loop and fails
  // the range check after it.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return ClashApi{port, secret->get<std::string>()};
}

}  // namespace detail

ResolvedClashApi resolveClashApi(const Json& profile,
                                 const std::function<std::string()>& secretSource) {
  // A usable endpoint returns the profile unchanged, and `secretSource` is not called.
  if (auto api = detail::readClashApi(profile)) return {profile, api->port, api->secret};
  const std::string secret = secretSource();
  Json experimental = Json::object();
  if (profile.is_object()) {
    auto it = profile.find("experimental");
    if (it != profile.end() && it->is_object()) experimental = *it;
  }
  // Replaces the whole clash_api member, so its other settings go too. A profile that is no object
  // becomes one holding just "experimental".
  experimental["clash_api"] =
      Json{{"external_controller", "127.0.0.1:" + std::to_string(kDefaultClashPort)},
           {"secret", secret}};
  Json config = profile.is_object() ? profile : Json::object();
  config["experimental"] = std::move(experimental);
  return {std::move(config), kDefaultClashPort, secret};
}

std::string randomClashSecret() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::array<unsigned char, 32> bytes{};
  // A failed call could leave the array zeroed, which would turn into 32 times "A"; throwing keeps
  // such a secret from being used.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("no secure random source for the control-API secret");
  }
  // Byte 200, for example, has the low six bits 8 and gives "I".
  std::string secret;
  secret.reserve(bytes.size());
  // 256 is a multiple of 64, so the low six bits of a uniform byte are uniform.
  for (unsigned char b : bytes) secret.push_back(kAlphabet[b & 63]);
  return secret;
}

}  // namespace karvo::engine
