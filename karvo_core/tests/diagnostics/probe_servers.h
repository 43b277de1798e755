// Real processes and listeners for the probe tests: the fake core with its control API on a
// free loopback port, the catalog test server (its connectivity check answers 204 over HTTPS with
// the development CA), and loopback TCP listeners that stand for exits.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace karvo::testing {

inline void ensureEventLoop() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "karvo_core_diagnostics_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
}

// A port nothing listens on (bound once to learn a free one, then released).
inline uint16_t closedPort() {
  QTcpServer probe;
  if (!probe.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("no free port");
  const uint16_t port = probe.serverPort();
  probe.close();
  return port;
}

// An exit: accepts connections and closes them, which is all a delay test needs. down() closes
// the listener so connections are refused; up() listens on the same port again.
class ExitListener {
 public:
  ExitListener() {
    up();
    QObject::connect(&_server, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = _server.nextPendingConnection()) {
        socket->close();
        socket->deleteLater();
      }
    });
  }
  void up() {
    if (_server.isListening()) return;
    if (!_server.listen(QHostAddress::LocalHost, _port)) {
      throw std::runtime_error("exit listener cannot listen");
    }
    _port = _server.serverPort();
  }
  void down() { _server.close(); }
  [[nodiscard]] uint16_t port() const { return _port; }

 private:
  QTcpServer _server;
  uint16_t _port = 0;
};

// Starts `program` and waits (with a deadline, running the event loop) for a stdout line that
// matches `ready`; returns its groups.
inline std::vector<std::string> startAndWait(QProcess& process, const QString& program,
                                             const QStringList& arguments,
                                             const std::regex& ready) {
  process.setProcessChannelMode(QProcess::SeparateChannels);
  process.start(program, arguments);
  if (!process.waitForStarted(10'000))
    throw std::runtime_error("cannot start " + program.toStdString());
  std::string output;
  QDeadlineTimer deadline(20'000);
  while (!deadline.hasExpired()) {
    process.waitForReadyRead(100);
    output += process.readAllStandardOutput().toStdString();
    std::smatch match;
    if (std::regex_search(output, match, ready)) return {match.begin(), match.end()};
    if (process.state() == QProcess::NotRunning) break;
  }
  throw std::runtime_error(program.toStdString() + " did not get ready: " + output +
                           process.readAllStandardError().toStdString());
}

inline QString binary(const char* relative) {
  return QString::fromUtf8(KARVO_BINARY_DIR) + "/" + relative;
}

// The fake core over a configuration with the selector "karvo" over the urltest group "auto"
// over the exits "ex-a" and "ex-b", and a direct outbound.
class FakeCore {
 public:
  FakeCore(uint16_t exitA, uint16_t exitB, const std::string& secret, int apiDelayMs = 0) {
    _port = closedPort();
    nlohmann::json config = {
        {"outbounds",
         {{{"type", "selector"},
           {"tag", "karvo"},
           {"outbounds", {"auto", "ex-a", "ex-b"}},
           {"default", "auto"}},
          {{"type", "urltest"}, {"tag", "auto"}, {"outbounds", {"ex-a", "ex-b"}}},
          {{"type", "vless"}, {"tag", "ex-a"}, {"server", "127.0.0.1"}, {"server_port", exitA}},
          {{"type", "vless"}, {"tag", "ex-b"}, {"server", "127.0.0.1"}, {"server_port", exitB}},
          {{"type", "direct"}, {"tag", "direct"}}}},
        {"experimental",
         {{"clash_api",
           {{"external_controller", "127.0.0.1:" + std::to_string(_port)}, {"secret", secret}}}}}};
    const QString path = _dir.filePath("config.json");
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(QByteArray::fromStdString(config.dump()));
    file.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (apiDelayMs > 0) env.insert("FAKE_SING_BOX_API_DELAY_MS", QString::number(apiDelayMs));
    _process.setProcessEnvironment(env);
    startAndWait(_process, binary("testing/fake-sing-box/fake-sing-box"), {"run", "-c", path},
                 std::regex("control API on"));
  }
  ~FakeCore() {
    _process.terminate();
    if (!_process.waitForFinished(1000)) _process.kill();
    _process.waitForFinished(5000);
  }
  [[nodiscard]] uint16_t port() const { return _port; }

 private:
  QTemporaryDir _dir;
  QProcess _process;
  uint16_t _port = 0;
};

// The catalog test server; check() is its connectivity-check port, primary() answers 200 with a
// body for any catalog key.
class CatalogServer {
 public:
  CatalogServer() {
    const std::vector<std::string> match = startAndWait(
        _process, binary("testing/catalog-server/catalog-server"),
        {"--primary-port", "0", "--mirror-port", "0", "--check-port", "0", "--exit-with-parent"},
        std::regex("primary=(\\d+) mirror=(\\d+) check=(\\d+)"));
    _primary = static_cast<uint16_t>(std::stoi(match[1]));
    _check = static_cast<uint16_t>(std::stoi(match[3]));
  }
  ~CatalogServer() {
    // The control connection (and its TLS session) ends before the server does.
    _network.clearConnectionCache();
    _process.terminate();
    if (!_process.waitForFinished(1000)) _process.kill();
    _process.waitForFinished(5000);
  }
  [[nodiscard]] uint16_t primary() const { return _primary; }
  [[nodiscard]] uint16_t check() const { return _check; }

  // The exits of the default catalog and their ports.
  [[nodiscard]] std::map<std::string, uint16_t> exits() {
    const nlohmann::json body = nlohmann::json::parse(_control("GET", "/test/exits"));
    std::map<std::string, uint16_t> ports;
    for (const auto& [tag, exit] : body.items()) ports[tag] = exit.at("port").get<uint16_t>();
    return ports;
  }
  // Takes an exit down (its port refuses connections) or brings it back.
  void setExit(const std::string& tag, bool up) {
    _control("POST", "/test/exits/" + tag + (up ? "/up" : "/down"));
  }

 private:
  std::string _control(const QByteArray& verb, const std::string& path) {
    QNetworkRequest request(
        QUrl(QStringLiteral("https://127.0.0.1:%1").arg(_primary) + QString::fromStdString(path)));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(QString::fromUtf8(KARVO_SOURCE_DIR) + "/testing/keys/ca.pem");
    request.setSslConfiguration(tls);
    // An explicit empty body, so that the POST carries Content-Length: 0.
    QNetworkReply* reply = verb == "GET"
                               ? _network.get(request)
                               : _network.sendCustomRequest(request, verb, QByteArray(""));
    QDeadlineTimer deadline(10'000);
    while (!reply->isFinished() && !deadline.hasExpired()) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const std::string body = reply->readAll().toStdString();
    reply->deleteLater();
    if (status != 200 && status != 204) {
      throw std::runtime_error("catalog-server control " + path + " answered " +
                               std::to_string(status));
    }
    return body;
  }

  QProcess _process;
  QNetworkAccessManager _network;
  uint16_t _primary = 0;
  uint16_t _check = 0;
};

}  // namespace karvo::testing
