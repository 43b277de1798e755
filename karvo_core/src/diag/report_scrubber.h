// Removes from report texts what identifies the user or the sites they visited: the subscription
// key, the device id and the controller secret (also percent-encoded or broken over consecutive
// lines), embedded JSON objects, UUIDs, secret fields, bearer tokens and the user's name in home
// folder paths; in the core's log lines also every address and host name that is not kept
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

  // The subId and the secrets (in any letter case, percent-encoded or not, with at most one line
  // break between any two of their characters), embedded JSON, UUIDs, secret fields, bearer
  // tokens and the user's name in home folder paths.
  [[nodiscard]] QString scrub(const QString& text) const;
  // scrub for each text of a list whose neighbours are consecutive (the journal's messages): a
  // subId or secret that runs from the end of one text into the next is removed from both.
  [[nodiscard]] QStringList scrubTexts(const QStringList& texts) const;
  // scrub, then IPv6 and IPv4 addresses (also an IPv4 address written as one number where a host
  // stands) and host names (also with "_" labels and internationalised) that are not kept.
  [[nodiscard]] QString scrubEngineLine(const QString& line) const;
  // scrubEngineLine for each line, with secrets running over consecutive lines removed as in
  // scrubTexts.
  [[nodiscard]] QStringList scrubEngineLines(const QStringList& lines) const;

  // True for a keep host and for an address literal in a range that identifies nobody.
  [[nodiscard]] bool keep(const QString& address) const;

  [[nodiscard]] const std::set<QString>& keepHosts() const noexcept { return _keepHosts; }

 private:
  // A value to remove wherever it occurs and what it becomes.
  struct Redaction {
    QRegularExpression pattern;
    QString replacement;
  };

  // Replaces each value in `text`, the subId first, then the secrets longest first. `breaks` are
  // the positions of the "\n" that join consecutive lines into `text`; they stay line breaks (a
  // value running over one is replaced on each side) and are updated to the new text.
  void _redactValues(QString& text, std::vector<qsizetype>& breaks) const;
  // _redactValues over the lines joined, split again.
  [[nodiscard]] QStringList _redactAcross(const QStringList& texts) const;
  // The steps of scrub after the values.
  [[nodiscard]] QString _scrubPatterns(const QString& text) const;
  // The steps of scrubEngineLine after scrub.
  [[nodiscard]] QString _scrubAddresses(const QString& text) const;
  [[nodiscard]] QString _replaceJson(const QString& text) const;

  std::set<QString> _keepHosts;
  // The subId, then the secrets longest first.
  std::vector<Redaction> _redactions;
};

// The hosts a report keeps in the core's lines: `fixedHosts` (the catalog hosts and the exit-probe
// hosts), "1.1.1.1", the host of `subscriptionUrl` when given, and the "server" and tls
// "server_name" of every object in the sing-box profile's "outbounds" list (null when there is no
// manifest).
[[nodiscard]] std::set<QString> reportKeepHosts(const std::vector<std::string>& fixedHosts,
                                                const nlohmann::ordered_json& singboxProfile,
                                                const QString& subscriptionUrl);

}  // namespace karvo
