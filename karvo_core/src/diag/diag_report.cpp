// Building, writing out and encoding the diagnostic report.
#include "diag/diag_report.h"

#include <zlib.h>

#include <stdexcept>

namespace karvo {
namespace {

using Json = nlohmann::ordered_json;

Json timeOrNull(const std::optional<ReportTime>& t) {
  return t ? Json(reportTimeText(*t)) : Json(nullptr);
}

// An absent value is written as JSON null, so the member appears in the document either way.
template <typename T>
Json valueOrNull(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The first `count` code points of `text` (a surrogate pair is one character).
QString firstCharacters(const QString& text, qsizetype count) {
  // `units` counts UTF-16 units while `characters` counts code points. For "a", a surrogate pair
  // and "b" with a count of 2, `units` goes 0, 1, 3, and the cut falls behind the whole pair. A
  // lone surrogate counts as one character.
  qsizetype units = 0;
  for (qsizetype characters = 0; characters < count && units < text.size(); ++characters) {
    units += (text[units].isHighSurrogate() && units + 1 < text.size() &&
              text[units + 1].isLowSurrogate())
                 ? 2
                 : 1;
  }
  return text.left(units);
}

// Absent text stays absent instead of becoming an empty string, so toJson still writes null for
// it.
std::optional<std::string> scrubbedLine(const ReportScrubber& scrubber,
                                        const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return scrubber.scrubEngineLine(QString::fromStdString(*text)).toStdString();
}

// Drops the older half of each list, keeping the later ceil(n/2) entries; one entry goes too.
void halve(DiagReport& report) {
  // 5 entries keep 3, 4 keep 2 and 1 keeps none. Without the special case a single entry would
  // give (1 + 1) / 2 = 1 and never go, and the loop in diagReportText could run forever.
  const auto keepCount = [](size_t n) { return n <= 1 ? size_t{0} : (n + 1) / 2; };
  const size_t events = keepCount(report.events.size());
  // Both lists are cut at the front, so they must be ordered oldest first.
  report.events.erase(report.events.begin(),
                      report.events.end() - static_cast<std::ptrdiff_t>(events));
  const qsizetype lines = static_cast<qsizetype>(keepCount(size_t(report.engineLog.size())));
  report.engineLog = report.engineLog.mid(report.engineLog.size() - lines);
}

}  // namespace

std::string reportTimeText(ReportTime t) {
  // floor cuts to the millisecond and does not round up, so a time is never shown later than it
  // was: 42.1209 s becomes 42.120.
  return journalTimeText(std::chrono::floor<std::chrono::milliseconds>(t));
}

DiagReport DiagReport::build(DiagApp app, const QString& comment, DiagEngine engine,
                             const QStringList& engineLog, const std::vector<JournalEntry>& events,
                             DiagNetwork network, const ReportScrubber& scrubber, DiagState state) {
  DiagReport report;
  report.app = std::move(app);
  report.network = std::move(network);
  report.state = std::move(state);
  // The cut comes before the scrubbing, so the limit applies to the user's own text and not to its
  // length after replacements.
  report.comment = scrubber.scrub(firstCharacters(comment.trimmed(), maxCommentLength));

  // The lists are scrubbed whole, as a secret may run from one entry into the next; the entry
  // before the first one kept goes in too, for the part of a secret that runs out of it.
  const size_t firstEvent = events.size() > maxEvents ? events.size() - maxEvents : 0;
  // With 620 events, firstEvent is 120 and the context is 1: the loop starts at 119, `messages`
  // holds 501 texts, and event 120 takes messages[1]. With 500 or fewer the context is 0, which
  // also keeps the unsigned start index from wrapping below zero.
  const size_t eventContext = firstEvent > 0 ? 1 : 0;
  QStringList messages;
  messages.reserve(qsizetype(events.size() - firstEvent + eventContext));
  for (size_t i = firstEvent - eventContext; i < events.size(); ++i) {
    messages.push_back(QString::fromStdString(events[i].msg));
  }
  // The index arithmetic below needs one text back for each text given, in the same order.
  messages = scrubber.scrubTexts(messages);
  report.events.reserve(events.size() - firstEvent);
  for (size_t i = firstEvent; i < events.size(); ++i) {
    JournalEntry entry = events[i];
    entry.msg = messages[qsizetype(i - firstEvent + eventContext)].toStdString();
    report.events.push_back(std::move(entry));
  }
  const qsizetype firstLine = std::max<qsizetype>(0, engineLog.size() - maxEngineLines);
  const qsizetype lineContext = firstLine > 0 ? 1 : 0;
  // The outer mid() takes the context line out again. With 700 lines, firstLine is 200, 501 lines
  // are scrubbed from index 199 on, and the last 500 remain.
  report.engineLog =
      scrubber.scrubEngineLines(engineLog.mid(firstLine - lineContext)).mid(lineContext);

  // `engine` is this function's own copy, so its texts can be replaced in place. The helper's
  // `running` and `pid` are not text and stay as they are.
  engine.configSha256 = scrubbedLine(scrubber, engine.configSha256);
  engine.selectedTag = scrubbedLine(scrubber, engine.selectedTag);
  engine.coreVersion = scrubbedLine(scrubber, engine.coreVersion);
  engine.autoLeaf = scrubbedLine(scrubber, engine.autoLeaf);
  if (engine.helper) engine.helper->build = scrubbedLine(scrubber, engine.helper->build);
  report.engine = std::move(engine);
  return report;
}

// ordered_json keeps members in the order they were inserted, so the order of the assignments here
// is the order in the report; moving a line changes the document.
nlohmann::ordered_json toJson(const DiagReport& r) {
  Json app = Json::object();
  app["version"] = r.app.version;
  app["build"] = r.app.build;
  app["platform"] = r.app.platform;
  app["os"] = r.app.os;
  app["device"] = r.app.device;

  Json network = Json::object();
  network["type"] = r.network.type;
  network["carrier"] = r.network.carrier;

  // Created as an array explicitly, so that an empty list is written as [] and not as the null of
  // a default Json value.
  Json excluded = Json::array();
  for (const DiagExcludedApp& a : r.state.excludedApps) {
    Json item = Json::object();
    item["package"] = a.package;
    item["status"] = a.status;
    excluded.push_back(std::move(item));
  }
  Json watchdog = Json::object();
  watchdog["lastOutcome"] = r.state.watchdogLastOutcome;
  watchdog["coolingDownUntil"] = timeOrNull(r.state.coolingDownUntil);
  Json catalog = Json::object();
  catalog["sequence"] = valueOrNull(r.state.catalog.sequence);
  catalog["fetchedAt"] = timeOrNull(r.state.catalog.fetchedAt);
  catalog["issuedAt"] = timeOrNull(r.state.catalog.issuedAt);
  catalog["expiresAt"] = timeOrNull(r.state.catalog.expiresAt);
  catalog["freshness"] = valueOrNull(r.state.catalog.freshness);
  catalog["clockUnknown"] = valueOrNull(r.state.catalog.clockUnknown);
  Json state = Json::object();
  state["tunnel"] = r.state.tunnel;
  state["location"] = r.state.location;
  state["ruDirect"] = r.state.ruDirect;
  state["excludedApps"] = std::move(excluded);
  state["alwaysOn"] = r.state.alwaysOn;
  state["lockdown"] = r.state.lockdown;
  state["watchdog"] = std::move(watchdog);
  state["catalog"] = std::move(catalog);

  Json engine = Json::object();
  engine["configSha256"] = valueOrNull(r.engine.configSha256);
  engine["selectedTag"] = valueOrNull(r.engine.selectedTag);
  engine["coreVersion"] = valueOrNull(r.engine.coreVersion);
  engine["autoLeaf"] = valueOrNull(r.engine.autoLeaf);
  if (r.engine.helper) {
    Json helper = Json::object();
    helper["running"] = r.engine.helper->running;
    helper["pid"] = r.engine.helper->pid;
    helper["build"] = valueOrNull(r.engine.helper->build);
    engine["helper"] = std::move(helper);
  } else {
    engine["helper"] = nullptr;
  }

  Json events = Json::array();
  for (const JournalEntry& e : r.events) events.push_back(EventJournal::toJson(e));
  Json lines = Json::array();
  for (const QString& line : r.engineLog) lines.push_back(line.toStdString());

  Json out = Json::object();
  out["schema"] = 1;
  out["app"] = std::move(app);
  out["network"] = std::move(network);
  out["state"] = std::move(state);
  out["engine"] = std::move(engine);
  out["comment"] = r.comment.toStdString();
  out["events"] = std::move(events);
  out["engineLog"] = std::move(lines);
  return out;
}

std::string diagReportText(DiagReport report) {
  // Replacement characters rather than an exception for text that is not UTF-8.
  const auto dump = [](const DiagReport& r) {
    return toJson(r).dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  std::string bytes = dump(report);
  // The limit applies to the text before compression. Each round shortens every list that is not
  // empty, so the loop ends: 500 entries go 250, 125, 63, 32, 16, 8, 4, 2, 1, 0, ten rounds at
  // most for a report from build(). Once both lists are empty the text is returned whatever its
  // size, as the other parts are not cut.
  while (bytes.size() > DiagReport::maxJsonBytes &&
         (!report.events.empty() || !report.engineLog.empty())) {
    halve(report);
    bytes = dump(report);
  }
  return bytes;
}

std::string encodeDiagReport(DiagReport report) {
  return gzipBytes(diagReportText(std::move(report)));
}

// Compresses in a single call, with input and output both held whole in memory. Throws
// std::runtime_error when zlib cannot start or finish, and encodeDiagReport passes that on to its
// caller.
std::string gzipBytes(const std::string& bytes) {
  z_stream stream{};
  // 15 + 16: a 32 KiB window with the gzip header and trailer.
  if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip: cannot start the compressor");
  }
  // deflateBound gives an upper limit for this stream's settings, so it has to come after
  // deflateInit2. With that much room one deflate call with Z_FINISH can take all the input, and
  // no loop is needed.
  std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
  // The cast is there because zlib declares next_in without const by default; deflate only reads
  // from it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  const size_t written = out.size() - stream.avail_out;
  // The stream is released before the result is checked, so that the throw below does not leak it.
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("gzip: compression did not finish");
  // Cuts the buffer from the estimated bound down to the bytes really produced.
  out.resize(written);
  return out;
}

}  // namespace karvo
