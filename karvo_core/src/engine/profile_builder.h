// Turns the catalog's sing-box template into the configuration the tunnel runs: only the
// template's outbounds and its route's final outbound and rules are admitted, every route target
// must proxy traffic, local-machine options are stripped, and the result is wrapped in the app's
// own logging, DNS, TUN inbound, direct outbound, leading rules and control API.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/control_port.h"
#include "manifest/app_manifest.h"
#include "network/nat64.h"

namespace karvo {

// A template the app will not run. The message (and text form) is the fixed English lead-in
// followed by the reason.
class ProfileRejected : public std::exception {
 public:
  explicit ProfileRejected(std::string reason)
      : reason_(std::move(reason)),
        message_("This subscription's profile is not supported: " + reason_) {}

  [[nodiscard]] const std::string& reason() const noexcept { return reason_; }
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] const std::string& toString() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string reason_;
  std::string message_;
};

// The admitted part of a template.
struct AcceptedProfile {
  std::vector<Json> outbounds;  // sanitized, in template order
  Json route;                   // only "final" and, when the template has them, "rules"
};

// Every call is independent; the builder only holds where the daemon keeps its files.
class ProfileBuilder {
 public:
  // A builder for the installed daemon, or with `daemonRoot` for the daemon's test build that
  // keeps its files under that root (ostrel-helper-dev ROOT).
  ProfileBuilder() = default;
  explicit ProfileBuilder(std::string daemonRoot) : daemonRoot_(std::move(daemonRoot)) {}

  // Checks manifest.profile().singbox; throws ProfileRejected at the first unsupported part.
  [[nodiscard]] AcceptedProfile validate(const AppManifest& manifest) const;

  // The complete sing-box configuration. catalogAddresses are CIDR texts of the catalog servers
  // (may be empty); nat64Prefix, when given, rewrites IPv4 server literals and the bootstrap DNS
  // server; ruDirect adds the direct ranges as the daemon's staged rule set (stagedRuleSets());
  // the control API listens on 127.0.0.1 at controlPort (a start picks a fresh one with
  // chooseControlPort()). Throws ProfileRejected.
  [[nodiscard]] Json build(const AppManifest& manifest,
                           const std::vector<std::string>& catalogAddresses,
                           std::string_view clashSecret,
                           const std::vector<std::string>& excludedApps,
                           const std::optional<Nat64Prefix>& nat64Prefix, bool ruDirect,
                           uint16_t controlPort = kDefaultControlPort) const;

  // The same configuration as compact JSON text, exactly build(...).dump(), as the engine sends
  // it.
  [[nodiscard]] std::string buildCompactText(const AppManifest& manifest,
                                             const std::vector<std::string>& catalogAddresses,
                                             std::string_view clashSecret,
                                             const std::vector<std::string>& excludedApps,
                                             const std::optional<Nat64Prefix>& nat64Prefix,
                                             bool ruDirect,
                                             uint16_t controlPort = kDefaultControlPort) const;

  // The rule that sends the catalog servers around the tunnel (TCP port 443 only).
  [[nodiscard]] static Json catalogDirectRule(const std::vector<std::string>& addresses);

  // The one rule set "karvo-ru-ips" as the daemon stages it: a compiled (binary) local file the
  // daemon builds from the same list at a fixed path under `daemonRoot` (empty for the installed
  // daemon), the IPv4 prefixes only or, when the tunnel carries IPv6 (`withIpv6`, the NAT64 case),
  // the IPv6 ones as well. The core loads the compiled form in a fraction of the time the inline
  // list takes, and the daemon admits a local rule set at these paths only.
  [[nodiscard]] static Json stagedRuleSets(std::string_view daemonRoot, bool withIpv6);
  [[nodiscard]] static std::string stagedRuleSetPath(std::string_view daemonRoot, bool withIpv6);

  // The same ranges as one inline rule set "karvo-ru-ips", as earlier versions sent them (the
  // daemon still admits this form): the IPv4 prefixes, and the IPv6 ones (merged into the fewest
  // prefixes) as well only when `withIpv6`. For comparisons and checks of the staged form.
  [[nodiscard]] static Json ruDirectRuleSets(bool withIpv6);

  // The leading sniff rules: UDP everywhere (a datagram is judged at once), TCP only on port 53
  // (DNS over TCP, for the DNS hijack) and, when a template rule matches what only sniffing
  // yields (a domain, a protocol, a client), on the ports of those rules, or 80 and 443 for a
  // rule that names no port. A TCP sniff waits for the client's first bytes, so sniffing every
  // connection made each short unrecognised first message wait the core's sniff timeout.
  [[nodiscard]] static Json sniffRules(const Json& templateRules);

 private:
  // build(), with `ruleSets` standing where the direct-range rule sets go when ruDirect is set.
  [[nodiscard]] Json _build(const AppManifest& manifest,
                            const std::vector<std::string>& catalogAddresses,
                            std::string_view clashSecret,
                            const std::vector<std::string>& excludedApps,
                            const std::optional<Nat64Prefix>& nat64Prefix, bool ruDirect,
                            uint16_t controlPort, Json ruleSets) const;

  std::string daemonRoot_;
};

}  // namespace karvo
