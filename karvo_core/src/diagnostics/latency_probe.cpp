// Connect-time measurement per location.
#include "diagnostics/latency_probe.h"

#include <QTcpSocket>
#include <memory>

#include "net/event_wakeup.h"

namespace karvo {
namespace {

// Times TCP connects to the servers of every location, with all locations running side by side and
// the servers within one tried in turn. measure picks each location's candidates from the
// manifest's sing-box outbounds and starts one measureLocation per location, which writes the
// first successful time into its own slot and leaves the slot empty if no server connects. The
// probe and the slots must therefore outlive these tasks, which measure ensures for the slots by
// awaiting every task before it reads the results.
QCoro::Task<> measureLocation(const LatencyProbe* probe,
                              std::vector<std::pair<std::string, uint16_t>> candidates,
                              std::optional<std::chrono::microseconds>* out) {
  // Silent servers add up: three candidates at the default limit of 5 s take 15 s before the
  // location ends without a time.
  for (const auto& [host, port] : candidates) {
    QCoro::Task<std::optional<std::chrono::microseconds>> connecting = probe->probe(host, port);
    std::optional<std::chrono::microseconds> elapsed = co_await std::move(connecting);
    if (elapsed) {
      *out = elapsed;
      co_return;
    }
  }
}

}  // namespace

std::vector<std::pair<std::string, uint16_t>> LatencyProbe::candidates(const AppManifest& manifest,
                                                                       const Location& location) {
  std::vector<std::pair<std::string, uint16_t>> found;
  const Json& singbox = manifest.profile().singbox;
  if (!singbox.is_object()) return found;
  auto outbounds = singbox.find("outbounds");
  if (outbounds == singbox.end() || !outbounds->is_array()) return found;
  for (const Json& outbound : *outbounds) {
    // Counts accepted servers only, so outbounds skipped below do not use up a place.
    if (found.size() == kMaxCandidates) break;
    if (!outbound.is_object()) continue;
    auto tag = outbound.find("tag");
    if (tag == outbound.end() || !tag->is_string()) continue;
    const std::string name = tag->get<std::string>();
    if (std::find(location.outboundTags.begin(), location.outboundTags.end(), name) ==
        location.outboundTags.end()) {
      continue;
    }
    auto server = outbound.find("server");
    auto port = outbound.find("server_port");
    if (server == outbound.end() || !server->is_string() || port == outbound.end() ||
        !port->is_number_integer()) {
      continue;
    }
    const int64_t number = port->get<int64_t>();
    // Checked at 64 bits, before the cast: 70000 would otherwise wrap round to port 4464.
    if (number < 1 || number > 65535) continue;
    found.emplace_back(server->get<std::string>(), static_cast<uint16_t>(number));
  }
  return found;
}

QCoro::Task<std::optional<std::chrono::microseconds>> LatencyProbe::probe(std::string host,
                                                                          uint16_t port) const {
  EventWakeup wake;
  bool late = false;
  const ScopedTimer limit(_scheduler, _connectTimeout, &wake, [&late, &wake] {
    late = true;
    wake.poke();
  });

  QTcpSocket socket;
  QObject::connect(&socket, &QTcpSocket::connected, &wake, &EventWakeup::poke);
  QObject::connect(&socket, &QTcpSocket::errorOccurred, &wake, &EventWakeup::poke);
  // The measurement itself is real elapsed time, whatever clock the limits run on.
  const auto started = std::chrono::steady_clock::now();
  // For a host given by name, the measured time includes the name lookup.
  socket.connectToHost(QString::fromStdString(host), port);
  for (;;) {
    // Tested before the limit, so a connect that completed just as the time ran out still counts.
    if (socket.state() == QAbstractSocket::ConnectedState) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - started);
      socket.abort();
      co_return elapsed;
    }
    // connectToHost has already left the unconnected state, so finding it here means that the
    // attempt failed.
    if (late || socket.state() == QAbstractSocket::UnconnectedState) {
      socket.abort();
      co_return std::nullopt;
    }
    co_await wake.wait();
  }
}

QCoro::Task<LocationLatencies> LatencyProbe::measure(AppManifest manifest) const {
  const std::vector<Location>& locations = manifest.locations();
  // Given its full size at once and never resized, because the tasks hold pointers to its
  // elements.
  auto results =
      std::make_shared<std::vector<std::optional<std::chrono::microseconds>>>(locations.size());
  std::vector<QCoro::Task<>> running;
  running.reserve(locations.size());
  for (size_t i = 0; i < locations.size(); ++i) {
    // The task runs up to its first wait as soon as it is created, so this loop starts all the
    // measurements.
    running.push_back(measureLocation(this, candidates(manifest, locations[i]), &(*results)[i]));
  }
  for (QCoro::Task<>& location : running) co_await std::move(location);
  LocationLatencies latencies;
  // A location without a usable server keeps its entry, with no time.
  for (size_t i = 0; i < locations.size(); ++i) latencies[locations[i].id] = (*results)[i];
  co_return latencies;
}

}  // namespace karvo
