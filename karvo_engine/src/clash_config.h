// The control-API endpoint of a core configuration: every configuration the engine hands over
// carries a local controller with a secret, because the plugin reaches the core only through it.
//
// A profile's own experimental.clash_api is kept only when its external_controller is
// "127.0.0.1:PORT" with PORT in 1..65535 and its secret is text: the plugin always dials
// 127.0.0.1, so any other host would point it somewhere the core does not listen. Otherwise the
// clash_api member is replaced by "127.0.0.1:9090" with a secret from `secretSource`, and the
// other members of "experimental" stay.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace karvo::engine {

using Json = nlohmann::ordered_json;

inline constexpr int kDefaultClashPort = 9090;

struct ClashApi {
  int port = 0;
  std::string secret;
  friend bool operator==(const ClashApi&, const ClashApi&) = default;
};

struct ResolvedClashApi {
  Json config;
  int port = 0;
  std::string secret;
};

[[nodiscard]] ResolvedClashApi resolveClashApi(const Json& profile,
                                               const std::function<std::string()>& secretSource);

// 32 characters of the URL-safe Base64 alphabet, each drawn uniformly from a cryptographically
// secure source.
[[nodiscard]] std::string randomClashSecret();

namespace detail {
// The usable controller of `profile`, or nothing.
[[nodiscard]] std::optional<ClashApi> readClashApi(const Json& profile);
}  // namespace detail

}  // namespace karvo::engine
