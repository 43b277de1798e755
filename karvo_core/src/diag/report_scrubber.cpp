// Report scrubbing: fixed replacements first (secrets, embedded JSON, identifiers, home folders),
// then for the core's lines the addresses and host names, each judged by the keep rule.
#include "diag/report_scrubber.h"

#include <QHostAddress>
#include <QUrl>
#include <algorithm>
#include <nlohmann/json.hpp>

namespace karvo {
namespace {

// PCRE2 without Unicode properties: \w, \d and \b are ASCII, as the patterns are written for;
// \p{..} classes still see every script.
QRegularExpression pattern(const QString& text, bool caseInsensitive = false) {
  QRegularExpression re(text, caseInsensitive ? QRegularExpression::CaseInsensitiveOption
                                              : QRegularExpression::NoPatternOption);
  re.optimize();
  return re;
}
QRegularExpression pattern(const char* text, bool caseInsensitive = false) {
  return pattern(QString::fromLatin1(text), caseInsensitive);
}

const QRegularExpression& jsonKeyPattern() {
  static const QRegularExpression re = pattern(R"("[A-Za-z_][\w-]*"\s*:)");
  return re;
}
const QRegularExpression& uuidPattern() {
  static const QRegularExpression re =
      pattern("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
  return re;
}
// The separator may be percent-encoded ("token%3D..."), as in a URL carried in another URL's query.
const QRegularExpression& secretFieldPattern() {
  static const QRegularExpression re =
      pattern(R"(((?:x-hwid|hwid|authorization|secret|password|token)\s*(?:[:=]|%3[ad])\s*))"
              R"((?:bearer\s+)?\S+)",
              true);
  return re;
}
const QRegularExpression& bearerPattern() {
  static const QRegularExpression re = pattern(R"(\bBearer\s+\S+)", true);
  return re;
}
// The user's name in a home folder path: "/home/<name>" (also below /var, where some systems keep
// the homes) and "~<name>/"; group 1 or 2 is the part that stays. /root names nobody and stays.
const QRegularExpression& homePattern() {
  static const QRegularExpression re =
      pattern(R"((?<![\w.-])((?:/var)?/home/)[^\s/"'`<>|;,:()\[\]{}]+)"
              R"(|(?<![\w~/])(~)[A-Za-z_][\w.-]*(?=/))");
  return re;
}
// Three forms: bracketed (group 1 is the address), an address ending in a dotted IPv4 tail
// ("::ffff:203.0.113.5" is one address, not an IPv6 head before three IPv4 octets), and the plain
// form. An address may end a sentence: a dot after it ends the match unless a digit follows.
const QRegularExpression& ipv6Pattern() {
  static const QRegularExpression re =
      pattern(R"(\[([0-9a-fA-F:.]*:[0-9a-fA-F:.]*)\])"
              R"(|(?<![\w:.])(?=[0-9a-fA-F:]*::|(?:[0-9a-fA-F]{1,4}:){4}))"
              R"((?:[0-9a-fA-F]{0,4}:){2,6}\d{1,3}(?:\.\d{1,3}){3}(?![\w:]|\.\d))"
              R"(|(?<![\w:.])(?=[0-9a-fA-F:]*::|(?:[0-9a-fA-F]{1,4}:){4}))"
              R"([0-9a-fA-F]{0,4}(?::[0-9a-fA-F]{0,4}){2,7}(?![\w:]|\.\d))");
  return re;
}
// Dotted: a dot after the address ends it when no word character follows ("to 203.0.113.5." is
// an address at the end of a sentence; "1.2.3.4.5" is not an address).
// As one number (group 1; the resolver reads "3232235777" and "0xC0A80101" as 192.168.1.1): an
// address only where a host stands, before ":port" ("dial tcp 3232235777:443"), after "//" in a
// URL or after the resolver's "lookup". Elsewhere a number of this size is a byte count, a
// duration or an id and stays; so does one below 1.0.0.0 (checked where it is replaced), which is
// no destination. One pattern for both forms: each pattern is one more pass over every line.
const QRegularExpression& ipv4Pattern() {
  static const QRegularExpression re =
      pattern(R"((?<![\w.])\d{1,3}(?:\.\d{1,3}){3}(?!\w|\.\w))"
              R"(|(?|(?<![\w.:%-])(0[xX][0-9a-fA-F]{1,8}|[1-9][0-9]{7,9})(?=:[0-9]{1,5}(?![0-9])))"
              R"(|(?<=//|lookup )(0[xX][0-9a-fA-F]{1,8}|[1-9][0-9]{7,9})(?![\w.-])))");
  return re;
}
// Labels may hold "_" (service names such as "_srv._tcp.example.org" and hosts that break the
// rules) and letters of any script ("пример.рф"); the last label is letters or an ACE label
// ("xn--p1ai"), so that a name is never cut inside its last label. Two patterns that agree on
// ASCII text, as the one for any script is much slower and the core's lines are nearly always
// ASCII. The arguments are the insides of character classes: a label's characters, the last
// label's first character and the rest of the last label.
QString hostPatternText(const char* word, const char* letter, const char* letterMark) {
  return QStringLiteral(R"((?<![%1.-]))"
                        R"((?:[%1](?:[%1-]{0,61}[%1])?\.)+)"
                        R"((?:[xX][nN]--[a-zA-Z0-9-]{0,58}[a-zA-Z0-9]|[%2][%3]{1,62}))"
                        R"((?![%1])\.?)")
      .arg(QLatin1String(word), QLatin1String(letter), QLatin1String(letterMark));
}
const QRegularExpression& asciiHostPattern() {
  static const QRegularExpression re = pattern(hostPatternText("a-zA-Z0-9_", "a-zA-Z", "a-zA-Z"));
  return re;
}
const QRegularExpression& anyScriptHostPattern() {
  static const QRegularExpression re =
      pattern(hostPatternText(R"(\p{L}\p{M}\p{N}_)", R"(\p{L})", R"(\p{L}\p{M})"));
  return re;
}
const QRegularExpression& hostPattern(const QString& text) {
  const bool ascii = std::all_of(text.cbegin(), text.cend(),
                                 [](QChar c) { return c.unicode() < 0x80; });
  return ascii ? asciiHostPattern() : anyScriptHostPattern();
}

// `value` in any letter case, each character as written or percent-encoded in UTF-8 (once, or
// twice as in a URL carried in another URL's query; a blank also as "+"), with at most one line
// break between any two characters: a value wrapped by a log writer, a terminal or a paste.
QRegularExpression valuePattern(const QString& value) {
  QString re;
  const qsizetype n = value.size();
  for (qsizetype i = 0; i < n;) {
    const qsizetype length =
        value[i].isHighSurrogate() && i + 1 < n && value[i + 1].isLowSurrogate() ? 2 : 1;
    const QString character = value.mid(i, length);
    if (i > 0) re += QLatin1String(R"((?:\r?\n)?)");
    re += QLatin1String("(?:") + QRegularExpression::escape(character);
    if (character == QLatin1String(" ")) re += QLatin1String(R"(|\+)");
    re += QLatin1Char('|');
    for (const char byte : character.toUtf8()) {
      re += QStringLiteral("%(?:25)?%1").arg(uint(uchar(byte)), 2, 16, QLatin1Char('0'));
    }
    re += QLatin1Char(')');
    i += length;
  }
  return pattern(re, true);
}

// A lone surrogate makes a text invalid UTF-16, which the pattern engine refuses to search: every
// rule would miss. It becomes U+FFFD, as it would in the report's UTF-8. Every public entry passes
// its texts through here, so the matches below skip the engine's own check of the whole text,
// which it would otherwise repeat for every pattern on every line.
QString validUtf16(const QString& text) {
  if (text.isValidUtf16()) return text;
  const auto lone = [&text](qsizetype from) {
    const qsizetype n = text.size();
    for (qsizetype i = from; i < n; ++i) {
      if (!text[i].isSurrogate()) continue;
      if (text[i].isHighSurrogate() && i + 1 < n && text[i + 1].isLowSurrogate()) {
        ++i;
      } else {
        return i;
      }
    }
    return n;
  };
  qsizetype i = lone(0);
  if (i == text.size()) return text;
  QString out = text;
  for (; i < text.size(); i = lone(i + 1)) out[i] = QChar::ReplacementCharacter;
  return out;
}

QString normalHost(QString host) {
  host = host.toLower();
  if (host.endsWith(QLatin1Char('.'))) host.chop(1);
  return host;
}

constexpr QRegularExpression::MatchOptions kValidText =
    QRegularExpression::DontCheckSubjectStringMatchOption;

// Rebuilds `text` (valid UTF-16) with every match of `re` replaced by what `replace` returns.
template <typename Replace>
QString replaceEach(const QString& text, const QRegularExpression& re, Replace replace) {
  QRegularExpressionMatchIterator it =
      re.globalMatch(text, 0, QRegularExpression::NormalMatch, kValidText);
  if (!it.hasNext()) return text;
  QString out;
  out.reserve(text.size());
  qsizetype copied = 0;
  while (it.hasNext()) {
    const QRegularExpressionMatch m = it.next();
    out += QStringView(text).mid(copied, m.capturedStart() - copied);
    out += replace(m);
    copied = m.capturedEnd();
  }
  out += QStringView(text).mid(copied);
  return out;
}

bool keptIpv4(quint32 a) {
  const quint32 first = a >> 24;
  const quint32 second = (a >> 16) & 0xff;
  return a == 0 || first == 127 || first == 10 || (first == 169 && second == 254) ||
         (first == 172 && (second & 0xf0) == 16) || (first == 192 && second == 168);
}

bool keptIpv6(const Q_IPV6ADDR& a) {
  bool zero = true;
  for (int i = 0; i < 15; ++i) zero = zero && a[i] == 0;
  if (zero && (a[15] == 0 || a[15] == 1)) return true;     // unspecified, loopback
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;  // fe80::/10
  return (a[0] & 0xfe) == 0xfc;                            // fc00::/7
}

}  // namespace

ReportScrubber::ReportScrubber(std::set<QString> keepHosts, std::vector<QString> secrets,
                               std::optional<QString> subId) {
  for (const QString& host : keepHosts) _keepHosts.insert(normalHost(host));
  std::erase_if(secrets, [](const QString& secret) { return secret.isEmpty(); });
  std::stable_sort(secrets.begin(), secrets.end(),
                   [](const QString& a, const QString& b) { return a.size() > b.size(); });
  // Case-insensitively: an identifier written in capitals is still the identifier.
  if (subId && !subId->isEmpty()) {
    _redactions.push_back({valuePattern(validUtf16(*subId)), QStringLiteral("<subId>")});
  }
  for (const QString& secret : secrets) {
    _redactions.push_back({valuePattern(validUtf16(secret)), QStringLiteral("<redacted>")});
  }
}

void ReportScrubber::_redactValues(QString& text, std::vector<qsizetype>& breaks) const {
  for (const Redaction& redaction : _redactions) {
    QRegularExpressionMatchIterator it =
        redaction.pattern.globalMatch(text, 0, QRegularExpression::NormalMatch, kValidText);
    if (!it.hasNext()) continue;
    QString out;
    out.reserve(text.size());
    std::vector<qsizetype> outBreaks;
    outBreaks.reserve(breaks.size());
    size_t nextBreak = 0;
    qsizetype copied = 0;
    const auto copyUpTo = [&](qsizetype end) {
      for (; nextBreak < breaks.size() && breaks[nextBreak] < end; ++nextBreak) {
        outBreaks.push_back(out.size() + breaks[nextBreak] - copied);
      }
      out += QStringView(text).mid(copied, end - copied);
      copied = end;
    };
    while (it.hasNext()) {
      const QRegularExpressionMatch m = it.next();
      copyUpTo(m.capturedStart());
      for (; nextBreak < breaks.size() && breaks[nextBreak] < m.capturedEnd(); ++nextBreak) {
        out += redaction.replacement;
        outBreaks.push_back(out.size());
        out += QLatin1Char('\n');
      }
      out += redaction.replacement;
      copied = m.capturedEnd();
    }
    copyUpTo(text.size());
    text = std::move(out);
    breaks = std::move(outBreaks);
  }
}

QStringList ReportScrubber::_redactAcross(const QStringList& texts) const {
  QString joined;
  std::vector<qsizetype> breaks;
  breaks.reserve(size_t(texts.size()));
  for (qsizetype i = 0; i < texts.size(); ++i) {
    if (i > 0) {
      breaks.push_back(joined.size());
      joined += QLatin1Char('\n');
    }
    joined += validUtf16(texts[i]);
  }
  _redactValues(joined, breaks);
  QStringList out;
  out.reserve(texts.size());
  qsizetype start = 0;
  for (const qsizetype position : breaks) {
    out.push_back(joined.mid(start, position - start));
    start = position + 1;
  }
  if (!texts.isEmpty()) out.push_back(joined.mid(start));
  return out;
}

QString ReportScrubber::_replaceJson(const QString& text) const {
  if (!text.contains(QLatin1Char('{'))) return text;
  QString out;
  out.reserve(text.size());
  const qsizetype n = text.size();
  qsizetype i = 0;
  while (i < n) {
    if (text[i] != QLatin1Char('{')) {
      out += text[i++];
      continue;
    }
    // The matching "}" counted outside strings; without one, the span runs to the end.
    qsizetype depth = 0;
    qsizetype end = n;
    bool inString = false;
    for (qsizetype j = i; j < n; ++j) {
      const QChar c = text[j];
      if (inString) {
        if (c == QLatin1Char('\\')) {
          ++j;
        } else if (c == QLatin1Char('"')) {
          inString = false;
        }
      } else if (c == QLatin1Char('"')) {
        inString = true;
      } else if (c == QLatin1Char('{')) {
        ++depth;
      } else if (c == QLatin1Char('}') && --depth == 0) {
        end = j + 1;
        break;
      }
    }
    const QStringView span = QStringView(text).mid(i, end - i);
    if (jsonKeyPattern().match(span, 0, QRegularExpression::NormalMatch, kValidText).hasMatch()) {
      out += QLatin1String("<json>");
    } else {
      out += span;
    }
    i = end;
  }
  return out;
}

QString ReportScrubber::_scrubPatterns(const QString& text) const {
  QString out = _replaceJson(text);
  out = replaceEach(out, uuidPattern(), [](const QRegularExpressionMatch&) {
    return QStringLiteral("<uuid>");
  });
  out = replaceEach(out, secretFieldPattern(), [](const QRegularExpressionMatch& m) {
    return m.captured(1) + QLatin1String("<redacted>");
  });
  out = replaceEach(out, bearerPattern(), [](const QRegularExpressionMatch&) {
    return QStringLiteral("Bearer <redacted>");
  });
  // Most texts name no home folder: a plain search is far cheaper than the pattern's pass.
  if (!out.contains(QLatin1String("/home/")) && !out.contains(QLatin1Char('~'))) return out;
  out = replaceEach(out, homePattern(), [](const QRegularExpressionMatch& m) {
    return (m.capturedStart(1) >= 0 ? m.captured(1) : m.captured(2)) + QLatin1String("<user>");
  });
  return out;
}

QString ReportScrubber::scrub(const QString& text) const {
  QString out = validUtf16(text);
  std::vector<qsizetype> noBreaks;
  _redactValues(out, noBreaks);
  return _scrubPatterns(out);
}

QStringList ReportScrubber::scrubTexts(const QStringList& texts) const {
  QStringList out = _redactAcross(texts);
  for (QString& text : out) text = _scrubPatterns(text);
  return out;
}

QString ReportScrubber::_scrubAddresses(const QString& text) const {
  QString out = replaceEach(text, ipv6Pattern(), [this](const QRegularExpressionMatch& m) {
    const bool bracketed = m.capturedStart(1) >= 0;
    if (keep(bracketed ? m.captured(1) : m.captured(0))) return m.captured(0);
    return bracketed ? QStringLiteral("[<host>]") : QStringLiteral("<host>");
  });
  out = replaceEach(out, ipv4Pattern(), [this](const QRegularExpressionMatch& m) -> QString {
    const QString match = m.captured(0);
    if (m.capturedStart(1) < 0) return keep(match) ? match : QStringLiteral("<host>");
    bool ok = false;
    const qulonglong number = match.toULongLong(&ok, 0);
    if (!ok || number < (1u << 24) || number > 0xffffffffu) return match;
    return keep(QHostAddress(quint32(number)).toString()) ? match : QStringLiteral("<host>");
  });
  out = replaceEach(out, hostPattern(out), [this](const QRegularExpressionMatch& m) -> QString {
    const QString match = m.captured(0);
    if (_keepHosts.count(normalHost(match))) return match;
    return match.endsWith(QLatin1Char('.')) ? QStringLiteral("<host>.") : QStringLiteral("<host>");
  });
  return out;
}

QString ReportScrubber::scrubEngineLine(const QString& line) const {
  return _scrubAddresses(scrub(line));
}

QStringList ReportScrubber::scrubEngineLines(const QStringList& lines) const {
  QStringList out = _redactAcross(lines);
  for (QString& line : out) line = _scrubAddresses(_scrubPatterns(line));
  return out;
}

bool ReportScrubber::keep(const QString& address) const {
  if (_keepHosts.count(normalHost(address))) return true;
  QHostAddress ip;
  if (!ip.setAddress(address)) return false;
  if (!ip.scopeId().isEmpty()) return false;
  if (ip.protocol() == QAbstractSocket::IPv4Protocol) return keptIpv4(ip.toIPv4Address());
  if (ip.protocol() != QAbstractSocket::IPv6Protocol) return false;
  const Q_IPV6ADDR bytes = ip.toIPv6Address();
  // An IPv4-mapped address is that IPv4 address.
  bool mapped = bytes[10] == 0xff && bytes[11] == 0xff;
  for (int i = 0; i < 10; ++i) mapped = mapped && bytes[i] == 0;
  if (mapped) {
    const quint32 v4 = (quint32(bytes[12]) << 24) | (quint32(bytes[13]) << 16) |
                       (quint32(bytes[14]) << 8) | quint32(bytes[15]);
    return _keepHosts.count(QHostAddress(v4).toString()) || keptIpv4(v4);
  }
  return keptIpv6(bytes);
}
std::set<QString> reportKeepHosts(const std::vector<std::string>& fixedHosts,
                                  const nlohmann::ordered_json& singboxProfile,
                                  const QString& subscriptionUrl) {
  std::set<QString> hosts;
  for (const std::string& host : fixedHosts) hosts.insert(QString::fromStdString(host));
  hosts.insert(QStringLiteral("1.1.1.1"));
  if (!subscriptionUrl.isEmpty()) {
    const QString host = QUrl(subscriptionUrl).host();
    if (!host.isEmpty()) hosts.insert(host);
  }
  const nlohmann::ordered_json& profile = singboxProfile;
  if (profile.is_object() && profile.contains("outbounds") && profile["outbounds"].is_array()) {
    const auto addText = [&](const nlohmann::ordered_json& value) {
      if (value.is_string() && !value.get<std::string>().empty()) {
        hosts.insert(QString::fromStdString(value.get<std::string>()));
      }
    };
    for (const nlohmann::ordered_json& outbound : profile["outbounds"]) {
      if (!outbound.is_object()) continue;
      if (outbound.contains("server")) addText(outbound["server"]);
      if (outbound.contains("tls") && outbound["tls"].is_object() &&
          outbound["tls"].contains("server_name")) {
        addText(outbound["tls"]["server_name"]);
      }
    }
  }
  return hosts;
}

}  // namespace karvo
