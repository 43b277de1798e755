// Fetch and verify of the default catalog over loopback TLS, 20 times each, one fetch per
// repetition (compare the medians):
//   HttpsClient  the manifest client on the bounded HTTPS client: a new TLS connection per fetch,
//                closed by the client when the response is complete;
//   QnamKept     the earlier path over QNetworkAccessManager with the same decoding, one manager
//                for the run, so it keeps its connection alive between fetches;
//   QnamFresh    the same with a new manager per fetch, as the hourly refresh meets it (a kept
//                connection does not last an hour).
// Against two servers: testing/catalog-server (the catalog test server) and testing/hostile-https
// ("far-future": the same signed catalog, written in one piece), since the first answers every
// request some 40 ms late whichever client asks, which hides the clients' own costs.
// Run: karvo_core_bench_catalog_fetch (both test servers must be built).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCoroNetworkReply>
#include <QDeadlineTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <memory>
#include <optional>
#include <stdexcept>

#include "async/blocking_wait.h"
#include "config/catalog_keys.h"
#include "manifest/manifest_client.h"
#include "net/https_target.h"

namespace {

using namespace karvo;

// A test server of the build tree (found beside this program) for the run.
class ServerProcess {
 public:
  ServerProcess(const QString& program, const QStringList& arguments, const QString& readyPattern) {
    _process.setProgram(QCoreApplication::applicationDirPath() + QStringLiteral("/../") + program);
    _process.setArguments(arguments);
    _process.start();
    const QRegularExpression ready(readyPattern);
    QDeadlineTimer deadline(20'000);
    while (!deadline.hasExpired() && _process.waitForReadyRead(5'000)) {
      while (_process.canReadLine()) {
        const auto match = ready.match(QString::fromUtf8(_process.readLine()));
        if (match.hasMatch()) {
          port = match.captured(1).toInt();
          return;
        }
      }
    }
    throw std::runtime_error("a test server did not start: " + program.toStdString());
  }
  ~ServerProcess() {
    _process.kill();
    _process.waitForFinished(5'000);
  }

  int port = 0;

 private:
  QProcess _process;
};

struct Run {
  ServerProcess catalogServer{
      QStringLiteral("testing/catalog-server/catalog-server"),
      {"--primary-port", "0", "--mirror-port", "0", "--check-port", "0", "--exit-with-parent"},
      QStringLiteral("^catalog-server ready primary=(\\d+) ")};
  ServerProcess oneWriteServer{QStringLiteral("testing/hostile-https/hostile-https"),
                               {"--exit-with-parent"},
                               QStringLiteral("^hostile-https ready port=(\\d+) ")};
  EventJournal journal;
  ManifestClient client{catalogKeys(), DeviceIdentity{"bench-hwid"}, journal};
  QNetworkAccessManager keptNetwork;

  QUrl url(bool catalogServerOne) const {
    return catalogServerOne ? QUrl(QStringLiteral("https://localhost:%1/app/bench-key-01")
                                       .arg(catalogServer.port))
                            : QUrl(QStringLiteral("https://localhost:%1/app/far-future")
                                       .arg(oneWriteServer.port));
  }
};

std::unique_ptr<Run> run;

// The earlier path: the request as it was built for QNetworkAccessManager, the whole body read,
// then the same decoding the manifest client does.
QCoro::Task<std::optional<ManifestOk>> fetchOverQnam(QNetworkAccessManager& network, QUrl url) {
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  // The one-write server takes HTTP/2 whenever it is offered and then answers in HTTP/1.1.
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.addCaCertificates(extraTrustedCas());
  request.setSslConfiguration(tls);
  request.setRawHeader("Accept", "application/jose");
  request.setRawHeader("User-Agent", "KARVO/1.0 (+karvo-app)");
  request.setRawHeader("X-HWID", "bench-hwid");
  request.setRawHeader("X-Device-OS", "macos");
  std::unique_ptr<QNetworkReply> reply(network.get(request));
  QNetworkReply* raw = reply.get();
  co_await qCoro(raw).waitForFinished();
  const QByteArray body = reply->readAll();
  co_return run->client.decodeCached(body.toStdString());
}

void httpsClient(benchmark::State& state, bool catalogServer) {
  for (auto _ : state) {
    const ManifestResult result = blockingWait(run->client.fetch(run->url(catalogServer)));
    if (!std::holds_alternative<ManifestOk>(result)) state.SkipWithError("fetch failed");
  }
}

void qnamKept(benchmark::State& state, bool catalogServer) {
  for (auto _ : state) {
    if (!blockingWait(fetchOverQnam(run->keptNetwork, run->url(catalogServer)))) {
      state.SkipWithError("fetch failed");
    }
  }
}

void qnamFresh(benchmark::State& state, bool catalogServer) {
  for (auto _ : state) {
    QNetworkAccessManager network;
    if (!blockingWait(fetchOverQnam(network, run->url(catalogServer)))) {
      state.SkipWithError("fetch failed");
    }
  }
}

void registerAll() {
  for (const bool catalogServer : {true, false}) {
    const std::string server = catalogServer ? "/catalog-server" : "/one-write-server";
    for (const auto& [name, fn] :
         {std::pair{"HttpsClient", &httpsClient}, std::pair{"QnamKept", &qnamKept},
          std::pair{"QnamFresh", &qnamFresh}}) {
      benchmark::RegisterBenchmark((std::string("FetchAndVerify/") + name + server).c_str(), fn,
                                   catalogServer)
          ->Iterations(1)
          ->Repetitions(20)
          ->ReportAggregatesOnly(true)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  run = std::make_unique<Run>();
  // One fetch each first, so that loading the system's CAs is not measured.
  (void)blockingWait(run->client.fetch(run->url(true)));
  (void)blockingWait(fetchOverQnam(run->keptNetwork, run->url(true)));
  registerAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  run.reset();  // before the application: the network objects need it
  return 0;
}
