// Cost of a diagnostic report from its parts to the gzip bytes: building it (scrubbing 500 journal
// messages and 500 core log lines with every rule), writing the JSON text and compressing it. The
// lines are shaped like the core's own output, with addresses and host names to replace and to
// keep; the messages carry the kinds of values the scrubber removes.
// Run: karvo_core_bench_diag_report [--benchmark_repetitions=N]
#include "diag/diag_report.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace karvo;

// Five message shapes take turns by i % 5, giving 100 entries of each. All 500 carry the one
// timestamp taken before the loop.
std::vector<JournalEntry> journalEntries() {
  std::vector<JournalEntry> out;
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < 500; ++i) {
    const std::string n = std::to_string(i);
    std::string msg;
    switch (i % 5) {
      case 0:
        msg = "catalog unreachable (cache; the server sent no response head within 10 seconds)";
        break;
      case 1:
        // The token changes with each entry (tok1, tok6, up to tok496) and is not among the values
        // handed to the scrubber below.
        msg = "tunnel error: connect failed with Authorization: Bearer tok" + n + " after 3 tries";
        break;
      case 2:
        // This id has to stay equal to the one in the scrubber's second list below: of the two
        // values there, it is the one that occurs in the test data, 100 times per report.
        msg =
            R"(server said {"error": "device limit", "hwid": "7c9e6679-7425-40de-944b-e07fc1f90ae7"})";
        break;
      case 3:
        msg = "watchdog: probe " + n + " of session 123e4567-e89b-12d3-a456-426614174000 failed";
        break;
      default:
        msg = "network online";
        break;
    }
    out.push_back({now, EventLevel::info, msg});
  }
  return out;
}

// Four line shapes take turns by i % 4, with numbers that wrap at 250. As 250 is not a multiple of
// 4, a number comes back in another shape: i = 3 gives a DNS line with 3, i = 253 a vless line
// with 3. So no line repeats, and n still fits the last part of an IPv4 address.
QStringList coreLines() {
  QStringList out;
  for (int i = 0; i < 500; ++i) {
    const QString n = QString::number(i % 250);
    switch (i % 4) {
      case 0:
        // arg() fills in every %1, so i = 4 yields 18367254, port 54 and 142.250.185.4.
        out << QStringLiteral(
                   "+0000 2026-12-15 10:01:02 INFO [1836725%1 0ms] inbound/tun[tun-in]: "
                   "inbound connection from 172.19.0.1:5%1 to 142.250.185.%1:443")
                   .arg(n);
        break;
      case 1:
        out << QStringLiteral(
                   "+0000 2026-12-15 10:01:02 INFO [1836725%1 1ms] outbound/vless[nl-ams]:"
                   " outbound connection to www.site%1.example.org:443 via "
                   "nl1.exits.example")
                   .arg(n);
        break;
      case 2:
        out << QStringLiteral(
                   "+0000 2026-12-15 10:01:04 ERROR [37%1 5s] connection: open "
                   "connection to [2a00:1450:4001:82a::%1]:443: dial tcp: i/o timeout")
                   .arg(n);
        break;
      default:
        out << QStringLiteral(
                   "+0000 2026-12-15 10:01:03 DEBUG dns: exchanged mail%1.example.com. "
                   "A 93.184.216.%1 ttl 300")
                   .arg(n);
        break;
    }
  }
  return out;
}

void BM_DiagReportEncode(benchmark::State& state) {
  const std::vector<JournalEntry> events = journalEntries();
  const QStringList lines = coreLines();
  const std::string secret = "Zq8sK2mX9pLr4TvW7yBn3cHd6fJg1aEu";
  // Made outside the timed loop, so its construction is not measured.
  const ReportScrubber scrubber(
      {QStringLiteral("nl1.exits.example"), QStringLiteral("catalog.karvo.example"),
       QStringLiteral("1.1.1.1")},
      {QString::fromStdString(secret), QStringLiteral("7c9e6679-7425-40de-944b-e07fc1f90ae7")},
      QStringLiteral("key12345"));
  size_t bytes = 0;
  for (auto _ : state) {
    // encodeDiagReport is given the report by move, so each pass has to build a fresh one.
    DiagReport report = DiagReport::build(DiagApp{"1.3.17", 2027, "linux", "Debian 12", ""},
                                          QStringLiteral("it stopped working at 10:01"), {}, lines,
                                          events, {}, scrubber, {});
    const std::string encoded = encodeDiagReport(std::move(report));
    bytes = encoded.size();
    benchmark::DoNotOptimize(encoded.data());
  }
  // Set once after the loop as a plain counter, so it shows the size of the last encoded report,
  // not a sum or a rate.
  state.counters["gzip_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DiagReportEncode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
