// catalog-server: the HTTPS catalog test server. It serves signed catalog envelopes under
// /app/KEY on a primary and a mirror port, answers the connectivity check with 204 on a third
// port, and opens one TCP listener per exit of its default catalog. Scenario keys (README.md)
// make it answer the way a failing or hostile catalog server would. Test material only.
#include <arpa/inet.h>
#include <httplib.h>
#include <karvo_build_settings.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "catalog_sign.h"
#include "default_catalog.h"
#include "diag_endpoint.h"
#include "exit_listeners.h"
#include "lab_catalog.h"
#include "release_documents.h"

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Runs three HTTPS servers, each on its own thread, until a termination signal arrives. The
// primary and the mirror share the same catalog, release and report services, and the third server
// answers the connectivity check. In the catalog service the key in the path selects a scenario,
// and a key that names none gets a freshly signed envelope. Handlers that delay catalog or release
// answers wait on one Shutdown object, which main() stops before the servers so that they do not
// hold up the exit. Listeners and ports are set up before the services, whose answers contain
// them.
struct Options {
  int primaryPort = 8443;
  int mirrorPort = 8444;
  int checkPort = 8445;
  std::string bind = "127.0.0.1";
  std::string keysDir = KARVO_SOURCE_DIR "/testing/keys";
  bool exitWithParent = false;
  std::string releaseFile;  // served under /release/file/; a generated file when empty
};

// Ends the process with status 2, which sets a bad command line apart from the status 1 used for
// failures at start. Being noreturn, it lets callers use it in place of a return value.
[[noreturn]] void usage(const char* problem) {
  std::fprintf(stderr,
               "catalog-server: %s\n"
               "usage: catalog-server [--primary-port N] [--mirror-port N] [--check-port N]\n"
               "                      [--bind ADDRESS] [--keys DIR] [--exit-with-parent]\n"
               "A port of 0 picks a free one; the chosen ports are printed on standard output.\n",
               problem);
  std::exit(2);
}

int parsePort(const std::string& text) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // `end` marks the first character strtol did not use, so 80x is refused. The empty text needs
  // its own test, because there `end` already points at the terminator. Numbers too large for a
  // long are clamped by strtol and then fail the range check.
  if (text.empty() || *end != '\0' || value < 0 || value > 65535) usage("bad port number");
  return static_cast<int>(value);
}

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument and moves `i` past it, so the loop does not read a value as an
    // option. It must be called once per option that has a value.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("an option lacks its value");
      return argv[++i];
    };
    if (arg == "--primary-port") {
      options.primaryPort = parsePort(value());
    } else if (arg == "--mirror-port") {
      options.mirrorPort = parsePort(value());
    } else if (arg == "--check-port") {
      options.checkPort = parsePort(value());
    } else if (arg == "--bind") {
      options.bind = value();
    } else if (arg == "--keys") {
      options.keysDir = value();
    } else if (arg == "--release-file") {
      options.releaseFile = value();
    } else if (arg == "--exit-with-parent") {
      options.exitWithParent = true;
    } else {
      usage("unknown option");
    }
  }
  return options;
}

// Wakes handlers that hold a response back when the server shuts down.
struct Shutdown {
  std::mutex mutex;
  std::condition_variable cv;
  bool stopping = false;

  // Waits up to `limit`; false when the server is shutting down.
  bool sleep(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    // The predicate is checked under the mutex, so a stop that came before the wait is seen at
    // once. wait_for returns the predicate's value; the negation makes true mean that the whole
    // time passed.
    return !cv.wait_for(lock, limit, [this] { return stopping; });
  }
  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    cv.notify_all();
  }
};

// What may differ between signed envelopes. The manifest is borrowed, so it must live until
// envelope() has copied it into the payload.
struct EnvelopeOptions {
  int64_t catalogSequence = 2;
  std::string kid = std::string(karvo::settings::catalogKeyKid);
  const Json* manifest = nullptr;  // the default catalog when none
};

// Answers /app/KEY on both servers. The key and both manifests are set in the constructor and only
// read by the handlers, which therefore take no lock although many workers run them at once.
class CatalogService {
 public:
  CatalogService(const Options& options, const std::vector<uint16_t>& exitPorts, int mirrorPort)
      : _key(catalogsign::SigningKey::fromPemFile(options.keysDir + "/catalog-signing.pem")),
        _mirrorPort(mirrorPort) {
    std::vector<catalogserver::Exit> exits;
    const auto tags = catalogserver::exitTags();
    // Tags and ports are paired by index, which holds because main() opens the listeners in the
    // order and number of exitTags().
    for (size_t i = 0; i < tags.size() && i < exitPorts.size(); ++i) {
      exits.push_back({tags[i], exitPorts[i]});
    }
    _manifest = catalogserver::defaultManifest(options.bind, exits);
    _labManifest = catalogserver::labManifest();
  }

  void install(httplib::Server& server, Shutdown& shutdown) {
    // The pattern has to match the whole path, so a scenario key needs 8 to 64 of these characters
    // to be reachable. The slash is not among them, which keeps /app/diag/KEY out of this route.
    server.Get(R"(/app/([A-Za-z0-9_-]{8,64}))",
               [this, &shutdown](const httplib::Request& req, httplib::Response& res) {
                 answer(req.matches[1].str(), req, res, shutdown);
               });
  }

 private:
  // Wraps a manifest in a payload with issuer, sequence and validity, and signs it. It runs anew
  // for each answer, so the issue time is always current and an envelope does not expire while the
  // server keeps running.
  std::string envelope(const EnvelopeOptions& options) const {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    Json payload = Json::object();
    payload["catalog"] = options.manifest ? *options.manifest : _manifest;
    payload["issuer"] = std::string(karvo::settings::catalogKeyIssuer);
    payload["trustDomain"] = std::string(karvo::settings::catalogTrustDomain);
    payload["catalogId"] = "karvo-dev";
    payload["securityEpoch"] = 1;
    payload["catalogSequence"] = options.catalogSequence;
    payload["issuedAt"] = now;
    // The times are in milliseconds: 7 * 24 * 3600 * 1000 = 604800000, or seven days after issue.
    payload["expiresAt"] = now + int64_t{7} * 24 * 3600 * 1000;
    catalogsign::EnvelopeRecipe recipe;
    // Only the key id in the header follows the options. The signing key is the same for each
    // envelope, so a different id leaves the signature made by the usual key.
    recipe.header = catalogsign::headerJson("ES256", "karvo-catalog+jws", options.kid);
    recipe.payload = payload.dump();
    return catalogsign::makeEnvelope(_key, recipe);
  }

  void signedAnswer(httplib::Response& res, const EnvelopeOptions& options = {},
                    const char* contentType = "application/jose") const {
    res.status = 200;
    res.set_content(envelope(options), contentType);
  }

  // An absolute URL on the same server for another hop.
  static std::string sameServer(const httplib::Request& req, const std::string& pathAndQuery) {
    return "https://" + req.get_header_value("Host") + pathAndQuery;
  }

  // Counts hops in the query, since the server keeps no state between requests. With hops = 3, the
  // requests for hop 0, 1 and 2 are redirected and the one for hop 3 gets the signed answer, which
  // makes three redirects. The key stays in the path, so each hop returns to the same scenario.
  void redirectChain(const std::string& key, int hops, bool relative, const httplib::Request& req,
                     httplib::Response& res) const {
    // A first request carries no hop parameter and counts as hop 0.
    const int hop = req.has_param("hop") ? std::atoi(req.get_param_value("hop").c_str()) : 0;
    if (hop >= hops) return signedAnswer(res);
    const std::string next = "/app/" + key + "?hop=" + std::to_string(hop + 1);
    res.status = 301;
    res.set_header("Location", relative ? next : sameServer(req, next));
  }

  // Picks the scenario by exact, case-sensitive comparison. Branches that set only a status send
  // no body of their own. The last branch serves each remaining key, including the targets that
  // the redirect scenarios point to.
  void answer(const std::string& key, const httplib::Request& req, httplib::Response& res,
              Shutdown& shutdown) const {
    if (key == "status-403") {
      res.status = 403;
    } else if (key == "status-404") {
      res.status = 404;
    } else if (key == "device-limit") {
      res.status = 404;
      res.set_header("X-Hwid-Limit", "true");
    } else if (key == "device-limit-True") {
      res.status = 404;
      res.set_header("X-Hwid-Limit", "True");
    } else if (key == "status-500") {
      res.status = 500;
    } else if (key == "status-304") {
      res.status = 304;
    } else if (key == "redirect-3") {
      redirectChain(key, 3, false, req, res);
    } else if (key == "redirect-4") {
      redirectChain(key, 4, true, req, res);
    } else if (key == "redirect-relative") {
      res.status = 302;
      res.set_header("Location", "/app/relative-target");
    } else if (key == "redirect-http") {
      res.status = 302;
      // Same host and port, but with the plain http scheme, so the redirect asks the client to
      // leave HTTPS.
      res.set_header("Location", "http://" + req.get_header_value("Host") + "/app/default-key");
    } else if (key == "redirect-empty") {
      // A redirect status without a Location header leaves the client nowhere to go.
      res.status = 302;
    } else if (key == "redirect-mirror") {
      res.status = 307;
      // Uses the mirror's actual port, which may have been picked by the system, so this service
      // can be built only after the mirror is bound.
      res.set_header("Location", "https://127-0-0-1." +
                                     std::string(karvo::settings::addressEmbeddingDomain) + ":" +
                                     std::to_string(_mirrorPort) + "/app/mirror-target");
    } else if (key == "head-never") {
      // Holds the head back for two minutes (or until shutdown), then answers.
      if (shutdown.sleep(120s)) signedAnswer(res);
    } else if (key == "head-11s") {
      if (shutdown.sleep(11s)) signedAnswer(res);
    } else if (key == "slow-body") {
      // The head at once, then one byte of a 64-byte body every half second.
      auto* stop = &shutdown;
      res.status = 200;
      // At one byte per half second the 64 bytes take about 32 seconds. Each wait is far shorter
      // than the whole transfer, so a limit on idle time alone would not end it.
      res.set_content_provider(64, "application/jose",
                               [stop](size_t, size_t, httplib::DataSink& sink) {
                                 // Returning false makes the library abandon the response, so
                                 // shutdown need not wait for the remaining bytes.
                                 if (!stop->sleep(500ms)) return false;
                                 return sink.write("e", 1);
                               });
    } else if (key == "lab-catalog") {
      signedAnswer(res, EnvelopeOptions{.manifest = &_labManifest});
    } else if (key == "older-version") {
      // Sequence 1 is below the default of 2, so a client that has already taken an ordinary
      // catalog sees this one as older.
      signedAnswer(res, EnvelopeOptions{1});
    } else if (key == "other-kid") {
      signedAnswer(res, EnvelopeOptions{2, "karvo-catalog-other"});
    } else if (key == "jose-charset") {
      signedAnswer(res, {}, "Application/JOSE; charset=utf-8");
    } else if (key == "unsigned") {
      res.status = 200;
      // The bare manifest is sent under the media type of a signed envelope, so type and content
      // disagree.
      res.set_content(_manifest.dump(), "application/jose");
    } else if (key == "plain-json") {
      res.status = 200;
      res.set_content(_manifest.dump(), "application/json");
    } else if (key == "plain-not-json") {
      res.status = 200;
      res.set_content("{\"schema\": 1,", "application/json");
    } else if (key == "plain-bad-utf8") {
      res.status = 200;
      // The byte C3 opens a two-byte UTF-8 sequence, but 28 is not a continuation byte, so the
      // text contradicts its declared charset.
      res.set_content(std::string("{\"schema\": \"\xC3\x28\"}"), "application/json; charset=utf-8");
    } else if (key == "plain-latin1") {
      // The subscription name "Café" in ISO-8859-1: one byte for the accented letter.
      Json manifest = _manifest;
      manifest["subscription"]["name"] = "Caf\xC3\xA9";
      std::string text = manifest.dump();
      // dump() writes UTF-8 without escaping, so the name can be found as bytes. The accented
      // letter starts three bytes into the match, and its two bytes C3 A9 are replaced by the
      // single byte E9.
      const size_t at = text.find("Caf\xC3\xA9");
      text.replace(at + 3, 2, "\xE9");
      res.status = 200;
      res.set_content(text, "application/json; charset=ISO-8859-1");
    } else if (key == "plain-unknown-charset") {
      res.status = 200;
      res.set_content(_manifest.dump(), "application/json; charset=x-no-such-charset");
    } else if (key == "body-too-long") {
      res.status = 200;
      // 2^20 + 1 = 1048577 bytes, one more than a mebibyte.
      res.set_content(std::string((1 << 20) + 1, 'e'), "application/jose");
    } else if (key == "check-headers") {
      // Accept, User-Agent and X-Device-OS must match exactly, while X-HWID only has to be present
      // and not empty. One mismatch turns the answer into a 400.
      const bool ok = req.get_header_value("Accept") == "application/jose" &&
                      req.get_header_value("User-Agent") == "KARVO/1.0 (+karvo-app)" &&
                      !req.get_header_value("X-HWID").empty() &&
                      req.get_header_value("X-Device-OS") == "macos";
      if (ok) {
        signedAnswer(res);
      } else {
        res.status = 400;
      }
    } else {
      signedAnswer(res);
    }
  }

  catalogsign::SigningKey _key;
  Json _manifest;
  Json _labManifest;
  int _mirrorPort;
};

// Release documents and release files for the self-update scenarios (README.md).
class ReleaseService {
 public:
  explicit ReleaseService(const Options& options)
      : _signer(
            catalogserver::ReleaseSigner::fromPemFile(options.keysDir + "/update-signing.pem")) {
    if (options.releaseFile.empty()) {
      _file.name = "karvo-1.4.0-linux-x86_64.tar.gz";
      // The generated file is 262144 bytes long and the same on each run, so its digest is stable
      // too. The i / 977 term shifts the pattern, which would otherwise repeat every 256 bytes. At
      // i = 977 the sum is 127987 + 1 = 127988, whose low byte is 244.
      _file.bytes.resize(256 * 1024);
      for (size_t i = 0; i < _file.bytes.size(); ++i) {
        _file.bytes[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
      }
    } else {
      std::ifstream in(options.releaseFile, std::ios::binary);
      if (!in) throw std::runtime_error("cannot read " + options.releaseFile);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      _file.bytes = bytes.str();
      const size_t slash = options.releaseFile.rfind('/');
      // Only the part after the last slash is kept, because the file route compares a single path
      // segment with this name.
      _file.name =
          slash == std::string::npos ? options.releaseFile : options.releaseFile.substr(slash + 1);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(_file.bytes.data(), _file.bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* kHex = "0123456789abcdef";
    for (unsigned i = 0; i < length; ++i) {
      // Each byte gives two lowercase digits, the high half first: 0xAF becomes af.
      _file.sha256.push_back(kHex[digest[i] >> 4]);
      _file.sha256.push_back(kHex[digest[i] & 15]);
    }
  }

  void install(httplib::Server& server, Shutdown& shutdown) {
    server.Get(R"(/release/doc/([a-z0-9-]{1,40}))", [this](const httplib::Request& req,
                                                           httplib::Response& res) {
      catalogserver::ScenarioRequest request;
      request.scenario = req.matches[1].str();
      // The origin comes from the Host header, so links in the document can lead back to the port
      // the client used, primary or mirror.
      request.origin = "https://" + req.get_header_value("Host");
      request.version = req.has_param("version") ? req.get_param_value("version") : "1.4.0";
      request.build =
          req.has_param("build") ? std::atoll(req.get_param_value("build").c_str()) : 2028;
      request.minBuild =
          req.has_param("minBuild") ? std::atoll(req.get_param_value("minBuild").c_str()) : 0;
      const Json document =
          catalogserver::scenarioDocument(request, _file, _signer, karvo::settings::updateKeyKid);
      // A null document means there is nothing to serve for this scenario name, which becomes a
      // 404.
      if (document.is_null()) {
        res.status = 404;
        return;
      }
      res.status = 200;
      res.set_content(document.dump(), "application/json");
    });
    server.Get(R"(/release/file/([A-Za-z0-9._-]{1,100}))",
               [this](const httplib::Request& req, httplib::Response& res) {
                 if (req.matches[1].str() != _file.name) {
                   res.status = 404;
                   return;
                 }
                 res.status = 200;
                 res.set_content(_file.bytes, "application/gzip");
               });
    server.Get(R"(/release/missing/([A-Za-z0-9._-]{1,100}))",
               [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    // The head and the first half of the file at once, then nothing until shutdown (at most two
    // minutes).
    server.Get(R"(/release/stall/([A-Za-z0-9._-]{1,100}))",
               [this, &shutdown](const httplib::Request&, httplib::Response& res) {
                 auto* stop = &shutdown;
                 // The response body is produced after this handler returns, so the provider holds
                 // pointers to the service's file and the shutdown object, not to locals.
                 const std::string* bytes = &_file.bytes;
                 res.status = 200;
                 res.set_content_provider(
                     bytes->size(), "application/gzip",
                     [stop, bytes](size_t offset, size_t, httplib::DataSink& sink) {
                       const size_t half = bytes->size() / 2;
                       // For the generated file, half is 131072. The library calls again with the
                       // new offset after each write, so once that many bytes are out the provider
                       // waits and then returns false, cutting the response short of its declared
                       // length.
                       if (offset < half) return sink.write(bytes->data() + offset, half - offset);
                       stop->sleep(120s);
                       return false;
                     });
               });
  }

 private:
  catalogserver::ReleaseSigner _signer;
  catalogserver::ReleaseFile _file;
};

std::unique_ptr<httplib::SSLServer> makeServer(const Options& options) {
  const std::string cert = options.keysDir + "/server.pem";
  const std::string key = options.keysDir + "/server.key";
  auto server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  if (!server->is_valid()) {
    std::fprintf(stderr, "catalog-server: cannot load %s and %s\n", cert.c_str(), key.c_str());
    std::exit(1);
  }
  // Enough workers that a few held-back heads never starve the other requests.
  server->new_task_queue = [] { return new httplib::ThreadPool(32); };
  return server;
}

// Binds without serving yet, so the real port is known before the services are built. Both ways of
// binding are brought to one form: a positive port on success, otherwise a message and exit status
// 1.
int bindServer(httplib::Server& server, const Options& options, int port, const char* role) {
  const int bound = port == 0 ? server.bind_to_any_port(options.bind)
                              : (server.bind_to_port(options.bind, port) ? port : -1);
  if (bound <= 0) {
    std::fprintf(stderr, "catalog-server: cannot listen for the %s on %s port %d\n", role,
                 options.bind.c_str(), port);
    std::exit(1);
  }
  return bound;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  if (options.exitWithParent) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The kernel sends the signal only for a parent that dies after the prctl call. If the parent
    // was gone before, the process may already belong to process 1, and this check ends it.
    if (::getppid() == 1) return 1;
  }

  // Termination signals are taken by a waiting thread, not by a handler.
  sigset_t signals;
  // The mask must be set before the first thread starts, because threads inherit it. Otherwise a
  // signal could reach a worker and kill the process instead of waiting for sigwait() below.
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Clients in these tests may hang up in the middle of a response. Ignoring SIGPIPE makes such a
  // write fail with an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  try {
    // Handlers refer to this object and to the exit listeners, so both are declared before the
    // servers and destroyed after them.
    Shutdown shutdown;
    // One listener per tag, in tag order, so that index i means the same exit in the manifest and
    // in the control routes.
    catalogserver::ExitListeners exits(options.bind, catalogserver::exitTags().size());

    auto primary = makeServer(options);
    auto mirror = makeServer(options);
    auto check = makeServer(options);
    const int primaryPort = bindServer(*primary, options, options.primaryPort, "primary");
    const int mirrorPort = bindServer(*mirror, options, options.mirrorPort, "mirror");
    const int checkPort = bindServer(*check, options, options.checkPort, "connectivity check");

    CatalogService service(options, exits.ports(), mirrorPort);
    service.install(*primary, shutdown);
    service.install(*mirror, shutdown);
    ReleaseService releases(options);
    releases.install(*primary, shutdown);
    releases.install(*mirror, shutdown);
    catalogserver::DiagEndpoint diag;
    diag.install(*primary, "primary");
    diag.install(*mirror, "mirror");
    catalogserver::installExitControl(*primary, exits, catalogserver::exitTags());
    check->Get("/generate_204",
               [](const httplib::Request&, httplib::Response& res) { res.status = 204; });

    std::vector<std::thread> threads;
    for (httplib::Server* server : {primary.get(), mirror.get(), check.get()}) {
      // listen_after_bind() blocks until its server is stopped, hence a thread for each.
      threads.emplace_back([server] { server->listen_after_bind(); });
    }
    std::printf("catalog-server ready primary=%d mirror=%d check=%d\n", primaryPort, mirrorPort,
                checkPort);
    // Standard output is buffered when it goes to a pipe, so without the flush a parent waiting
    // for the chosen ports might not see the line.
    std::fflush(stdout);

    int received = 0;
    sigwait(&signals, &received);
    // Held-back handlers are released first. If the servers were stopped before them, the joins
    // could wait up to two minutes for a sleeping worker.
    shutdown.stop();
    diag.stop();
    for (httplib::Server* server : {primary.get(), mirror.get(), check.get()}) server->stop();
    for (std::thread& thread : threads) thread.join();
  } catch (const std::exception& e) {
    // Failures thrown during setup, such as an unreadable release file or an exit that cannot
    // listen, end here with status 1.
    std::fprintf(stderr, "catalog-server: %s\n", e.what());
    return 1;
  }
  return 0;
}
