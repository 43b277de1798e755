// The exits probe over the control API's proxies list and delay tests.
#include "diagnostics/clash_exits_probe.h"

#include <QByteArray>
#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "diagnostics/probe_urls.h"

namespace karvo {
namespace {

using Json = nlohmann::ordered_json;

// Works out from the control API's proxies list where a tag leads and, by delay tests, whether an
// exit behind it is alive. Both public calls fetch that list afresh and walk it by the "now" and
// "all" members of its entries. inspect then has a few workers share one LeafRun, which hands out
// the leaves, collects the answers and stops them all at the first live exit. If every leaf fails,
// the direct outbound is tested too, to tell dead exits from a network that reaches nothing. The
// hop limit here ends walks through groups that select each other.
constexpr int kMaxHops = 8;

std::optional<Json> proxiesOf(const ClashApiAnswer& answer) {
  if (answer.status != 200) return std::nullopt;
  // With exceptions turned off, malformed JSON yields a discarded value, which the next line
  // treats like any other unusable answer.
  Json document = Json::parse(answer.body, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  auto proxies = document.find("proxies");
  if (proxies == document.end() || !proxies->is_object()) return std::nullopt;
  return *proxies;
}

// The pointer leads into `proxies` and holds only while that object lives unchanged.
const Json* entryOf(const Json& proxies, const std::string& name) {
  auto found = proxies.find(name);
  if (found == proxies.end() || !found->is_object()) return nullptr;
  return &*found;
}

std::optional<std::string> nonEmptyText(const Json& entry, const char* member) {
  auto found = entry.find(member);
  if (found == entry.end() || !found->is_string()) return std::nullopt;
  std::string text = found->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

// Follows "now" from `tag` to the first entry without "all".
std::optional<std::string> routedThrough(const Json& proxies, const std::string& tag) {
  std::string current = tag;
  // Eight entries are looked up at most, the tag's own included: seven nested groups and then a
  // leaf still resolve, while eight groups, or two that select each other, give none.
  for (int hop = 0; hop < kMaxHops; ++hop) {
    const Json* entry = entryOf(proxies, current);
    if (!entry) return std::nullopt;
    // An entry without "all" is no group, so a tag that names a single exit is routed through
    // itself.
    if (!entry->contains("all")) return current;
    std::optional<std::string> next = nonEmptyText(*entry, "now");
    if (!next) return std::nullopt;
    current = *next;
  }
  return std::nullopt;
}

// One level: a member that is itself a group is tested as a whole.
std::optional<std::vector<std::string>> leavesOf(const Json& proxies, const std::string& tag) {
  const Json* entry = entryOf(proxies, tag);
  if (!entry) return std::nullopt;
  auto all = entry->find("all");
  // A single exit is its own only leaf; a group with an empty or malformed list gives none
  // instead, so that it is not judged by zero tests.
  if (all == entry->end()) return std::vector<std::string>{tag};
  if (!all->is_array() || all->empty()) return std::nullopt;
  std::vector<std::string> leaves;
  for (const Json& member : *all) {
    if (member.is_string()) leaves.push_back(member.get<std::string>());
  }
  if (leaves.empty()) return std::nullopt;
  return leaves;
}

// Finds the outbound for the comparison by its type, since its name is free to choose; the first
// match in the list's order wins.
std::optional<std::string> directRoute(const Json& proxies) {
  for (const auto& [name, entry] : proxies.items()) {
    if (!entry.is_object()) continue;
    auto type = entry.find("type");
    if (type == entry.end() || !type->is_string()) continue;
    if (QString::fromStdString(type->get<std::string>()).compare("direct", Qt::CaseInsensitive) ==
        0) {
      return name;
    }
  }
  return std::nullopt;
}

// The shared state of one call's delay-test workers.
struct LeafRun {
  std::vector<std::string> leaves;
  // Same index as `leaves`. None stands both for a leaf that was never tested and for a test
  // without a verdict.
  std::vector<std::optional<bool>> answers;
  size_t cursor = 0;
  bool stop = false;
  std::exception_ptr error;
};

}  // namespace

ClashExitsProbe::ClashExitsProbe(Scheduler& scheduler, ClashExitsProbeSettings settings)
    : _scheduler(&scheduler),
      _settings(std::move(settings)),
      _client(scheduler,
              _settings.portSource ? _settings.portSource
                                   : std::function<uint16_t()>([port = _settings.port] {
                                       // _settings is declared before _client and therefore
                                       // already filled here; the fixed port is copied into the
                                       // function.
                                       return port;
                                     }),
              _settings.secret) {
  if (_settings.probeUrls.empty()) _settings.probeUrls = exitProbeUrls();
  // With zero workers no leaf would be tested, and every answer would stay none.
  _settings.maxWorkers = std::max<size_t>(1, _settings.maxWorkers);
}

QCoro::Task<std::optional<bool>> ClashExitsProbe::_answer(std::string name,
                                                          const bool* stop) const {
  // Encoding keeps a name with a slash in one path segment: "a/b" is asked for as
  // "/proxies/a%2Fb/delay".
  const std::string path =
      "/proxies/" + QUrl::toPercentEncoding(QString::fromStdString(name)).toStdString() + "/delay";
  for (const QUrl& url : _settings.probeUrls) {
    // Looked at only between requests: a test already under way runs to its end after another
    // worker found a live exit.
    if (stop && *stop) co_return std::nullopt;
    QCoro::Task<ClashApiAnswer> asking =
        _client.get(path,
                    {{"url", url.toString(QUrl::FullyEncoded).toStdString()},
                     {"timeout", std::to_string(_settings.probeTimeout.count())}},
                    requestLimit());
    const ClashApiAnswer answer = co_await std::move(asking);
    if (answer.status == 200) {
      const Json body = Json::parse(answer.body, nullptr, false);
      if (body.is_object()) {
        auto delay = body.find("delay");
        if (delay != body.end() && delay->is_number_integer() && delay->get<int64_t>() > 0) {
          co_return true;
        }
      }
      // A 200 without a positive delay proves nothing about the exit yet, so the next URL gets its
      // turn, as it does after statuses such as 503.
      continue;
    }
    // These concern the secret or the name, not the tested URL, so trying further URLs would not
    // help.
    if (answer.status == 401 || answer.status == 403 || answer.status == 404) {
      co_return std::nullopt;
    }
  }
  co_return false;
}

namespace {

// One worker: takes the next untested leaf until none is left or another worker stopped the run.
QCoro::Task<> leafWorker(
    std::shared_ptr<LeafRun> run,
    std::function<QCoro::Task<std::optional<bool>>(std::string, const bool*)> answer) {
  while (!run->stop && run->cursor < run->leaves.size()) {
    // No co_await lies between the check and this increment, so workers taking turns on one thread
    // never get the same leaf.
    const size_t index = run->cursor++;
    try {
      QCoro::Task<std::optional<bool>> testing = answer(run->leaves[index], &run->stop);
      const std::optional<bool> result = co_await std::move(testing);
      run->answers[index] = result;
      if (result == true) run->stop = true;
    } catch (...) {
      // Only the first exception is kept. It is stored instead of thrown so that _testLeaves can
      // still await every worker before passing it on.
      if (!run->error) run->error = std::current_exception();
      run->stop = true;
    }
  }
}

}  // namespace

QCoro::Task<std::vector<std::optional<bool>>> ClashExitsProbe::_testLeaves(
    std::vector<std::string> leaves) const {
  auto run = std::make_shared<LeafRun>();
  // Sized before the next line moves `leaves` away. With the full size set at the start, leaves
  // skipped after a stop remain none.
  run->answers.resize(leaves.size());
  run->leaves = std::move(leaves);
  // Three leaves get three workers; twenty leaves get eight at the default setting.
  const size_t workers = std::min(_settings.maxWorkers, run->leaves.size());
  std::vector<QCoro::Task<>> running;
  running.reserve(workers);
  auto answer = [this](std::string name, const bool* stop) {
    return _answer(std::move(name), stop);
  };
  for (size_t i = 0; i < workers; ++i) running.push_back(leafWorker(run, answer));
  // A QCoro task starts running when it is created, so the workers already overlap; awaiting them
  // in order only collects them. All must end before this returns, because they call back into
  // this probe.
  for (QCoro::Task<>& worker : running) co_await std::move(worker);
  if (run->error) std::rethrow_exception(run->error);
  co_return run->answers;
}

QCoro::Task<ExitsInspection> ClashExitsProbe::inspect(std::string tag) const {
  try {
    QCoro::Task<ExitsInspection> inspecting = _inspect(std::move(tag));
    co_return co_await std::move(inspecting);
  } catch (const std::exception&) {
    // Refused, cut, late or malformed: the core could not be asked, which the verdict says.
    co_return ExitsInspection{ExitsVerdict::unknown, std::nullopt};
  }
}

QCoro::Task<ExitsInspection> ClashExitsProbe::_inspect(std::string tag) const {
  QCoro::Task<ClashApiAnswer> asking = _client.get("/proxies", {}, requestLimit());
  const ClashApiAnswer answer = co_await std::move(asking);
  const std::optional<Json> proxies = proxiesOf(answer);
  if (!proxies) co_return ExitsInspection{ExitsVerdict::unknown, std::nullopt};

  const std::optional<std::string> via = routedThrough(*proxies, tag);
  std::optional<std::vector<std::string>> leaves = leavesOf(*proxies, tag);
  if (!leaves) co_return ExitsInspection{ExitsVerdict::unknown, via};

  QCoro::Task<std::vector<std::optional<bool>>> testing = _testLeaves(std::move(*leaves));
  const std::vector<std::optional<bool>> answers = co_await std::move(testing);
  // One live exit settles it, whatever the others gave: {false, true, none} is alive.
  if (std::any_of(answers.begin(), answers.end(), [](auto a) { return a == true; })) {
    co_return ExitsInspection{ExitsVerdict::alive, via};
  }
  // A leaf without a verdict might be alive, so {false, none} is unknown and only {false, false}
  // goes on to the comparison.
  if (std::any_of(answers.begin(), answers.end(), [](auto a) { return !a.has_value(); })) {
    co_return ExitsInspection{ExitsVerdict::unknown, via};
  }
  const std::optional<std::string> direct = directRoute(*proxies);
  if (!direct) co_return ExitsInspection{ExitsVerdict::allDead, via};
  QCoro::Task<std::optional<bool>> comparing = _answer(*direct, nullptr);
  const std::optional<bool> directAnswer = co_await std::move(comparing);
  if (!directAnswer) co_return ExitsInspection{ExitsVerdict::unknown, via};
  // If the direct route answers, the network and the test URLs work and the exits are at fault; if
  // it fails too, the failed tests say nothing about the exits.
  co_return ExitsInspection{*directAnswer ? ExitsVerdict::allDead : ExitsVerdict::unreachable, via};
}

QCoro::Task<std::optional<std::string>> ClashExitsProbe::currentLeaf(std::string tag) const {
  std::optional<Json> proxies;
  try {
    QCoro::Task<ClashApiAnswer> asking = _client.get("/proxies", {}, requestLimit());
    proxies = proxiesOf(co_await std::move(asking));
  } catch (const std::exception&) {
    co_return std::nullopt;  // the core could not be asked: no leaf is known
  }
  if (!proxies) co_return std::nullopt;
  std::string current = tag;
  for (int step = 0; step < kMaxHops; ++step) {
    const Json* entry = entryOf(*proxies, current);
    if (!entry) co_return std::nullopt;
    // Unlike routedThrough, this follows "now" whether or not the entry has "all".
    if (std::optional<std::string> next = nonEmptyText(*entry, "now")) {
      current = *next;
      continue;
    }
    // For "g" with "now" = "x" and a plain "x", the second step returns "x". Asking for "x" itself
    // ends at step 0 with none, and so does a group without a selection.
    if (step == 0 || entry->contains("all")) co_return std::nullopt;
    co_return current;
  }
  co_return std::nullopt;
}

}  // namespace karvo
