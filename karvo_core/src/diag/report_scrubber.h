// Removes from report texts what identifies the user or the sites they visited: the subscription
// key, the device id and the controller secret, embedded JSON objects, UUIDs, secret fields and
// bearer tokens; in the core's log lines also every address and host name that is not kept
// (loopback, private and link-local ranges, the unspecified address and the given keep hosts).
#pragma once

#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace karvo {

class ReportScrubber {
 public:
  // An empty subId counts as none; empty secrets are dropped, the rest tried longest first (so a
  // secret that contains another is replaced whole); hosts are compared lower-cased without one
  // trailing ".".
  ReportScrubber(std::set<QString> keepHosts, std::vector<QString> secrets,
                 std::optional<QString> subId);

  // Secrets, embedded JSON, UUIDs, secret fields and bearer tokens.
  [[nodiscard]] QString scrub(const QString& text) const;
  // scrub, then IPv6 and IPv4 addresses and host names that are not kept.
  [[nodiscard]] QString scrubEngineLine(const QString& line) const;
  [[nodiscard]] QStringList scrubEngineLines(const QStringList& lines) const;

  // True for a keep host and for an address literal in a range that identifies nobody.
  [[nodiscard]] bool keep(const QString& address) const;

  [[nodiscard]] const std::set<QString>& keepHosts() const noexcept { return _keepHosts; }

 private:
  [[nodiscard]] QString _replaceJson(const QString& text) const;

  std::set<QString> _keepHosts;
  std::vector<QString> _secrets;
  std::optional<QString> _subId;
};

// The hosts a report keeps in the core's lines: `fixedHosts` (the catalog hosts and the exit-probe
// hosts), "1.1.1.1", the host of `subscriptionUrl` when given, and the "server" and tls
// "server_name" of every object in the sing-box profile's "outbounds" list (null when there is no
// manifest).
[[nodiscard]] std::set<QString> reportKeepHosts(const std::vector<std::string>& fixedHosts,
                                                const nlohmann::ordered_json& singboxProfile,
                                                const QString& subscriptionUrl);

}  // namespace karvo
