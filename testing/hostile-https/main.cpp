// hostile-https: an HTTPS test server on loopback that answers like a hostile server. Every
// request names a scenario by the last segment of its path (/app/KEY or /KEY):
//
//   alpn-offer          200, body "offered=P1,P2;chosen=P": what the client offered in ALPN
//   request-log         200, body: every request head received so far (with its ALPN offer)
//   h2-flood            the frames of an HTTP/2 HEADERS then endless CONTINUATION, whatever ALPN
//   endless-status      a status line that never ends
//   endless-header      a header value that never ends
//   header-stream       short header lines without end
//   endless-chunk-line  a chunked body whose chunk-size line never ends
//   endless-body        a 200 without length whose body never ends
//   bad-chunk-size      a chunked body with the chunk size "zz"
//   gzip-corrupt        Content-Encoding: gzip with bytes that are no gzip stream
//   two-lengths         two Content-Length headers with different values
//   basic-auth          401 with WWW-Authenticate: Basic
//   set-cookie          200 with Set-Cookie
//   hostile-names       a signed catalog whose first location's name and city carry a terminal
//                       title sequence, a line break, bidi and zero-width characters
//   far-future          a signed catalog (the default one) that expires on 3000-01-01
//
// The endless answers stop when the client closes, after 30 seconds or after 4 GiB. A second port
// serves a certificate (made at start-up, signed by the development CA) whose CN is localhost
// while its SANs name another host; it answers every request with 200 "ok".
//
//   hostile-https [--keys DIR] [--exit-with-parent]
//
// prints "hostile-https ready port=P cn-only-port=Q" once both ports listen. Test material only.
#include <arpa/inet.h>
#include <karvo_build_settings.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "catalog_sign.h"
#include "cn_only_certificate.h"
#include "default_catalog.h"

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr int kMaxConnections = 64;
constexpr auto kStreamTime = 30s;
constexpr uint64_t kStreamBytes = uint64_t{4} << 30;
constexpr size_t kMaxRequestHead = 16 * 1024;
constexpr size_t kMaxLogEntries = 1000;

std::atomic<int> connections{0};
std::mutex logMutex;
std::vector<std::string> requestLog;

// What the client offered in ALPN, for the connection being handshaken on this thread.
thread_local std::string offeredProtocols;

int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength,
                   const unsigned char* in, unsigned int inLength, void*) {
  // Records the offer and takes h2 when it is offered (as a server that floods HTTP/2 would).
  offeredProtocols.clear();
  const unsigned char* chosen = nullptr;
  unsigned char chosenLength = 0;
  for (unsigned int i = 0; i < inLength;) {
    const unsigned char length = in[i];
    if (i + 1 + length > inLength) break;
    const std::string name(reinterpret_cast<const char*>(in + i + 1), length);
    offeredProtocols += (offeredProtocols.empty() ? "" : ",") + name;
    if (name == "h2" || (!chosen && name == "http/1.1")) {
      chosen = in + i + 1;
      chosenLength = length;
    }
    i += 1u + length;
  }
  if (!chosen) return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  *outLength = chosenLength;
  return SSL_TLSEXT_ERR_OK;
}

bool writeAll(SSL* ssl, std::string_view bytes) {
  while (!bytes.empty()) {
    const int n =
        SSL_write(ssl, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20)));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Writes `prefix`, then `unit` over and over until the client goes, or the time or byte cap.
void stream(SSL* ssl, const std::string& prefix, const std::string& unit) {
  if (!writeAll(ssl, prefix)) return;
  std::string block;
  while (block.size() < 16 * 1024) block += unit;
  const auto end = std::chrono::steady_clock::now() + kStreamTime;
  for (uint64_t sent = 0; sent < kStreamBytes && std::chrono::steady_clock::now() < end;
       sent += block.size()) {
    if (!writeAll(ssl, block)) return;
  }
}

std::string answer(int status, const std::string& reason, const std::string& headers,
                   const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string signedCatalog(const std::string& keysDir, bool hostileNames, int64_t expiresAt) {
  static const catalogsign::SigningKey key =
      catalogsign::SigningKey::fromPemFile(keysDir + "/catalog-signing.pem");
  std::vector<catalogserver::Exit> exits;
  uint16_t port = 20001;
  for (const std::string& tag : catalogserver::exitTags()) exits.push_back({tag, port++});
  Json manifest = catalogserver::defaultManifest("127.0.0.1", exits);
  if (hostileNames) {
    manifest["locations"][0]["name"] = "\u001b]0;pwned\u0007Fake\nfake-id  Fake  PL";
    manifest["locations"][0]["city"] = "Gdansk\u202E\u200Bnoisiv\u009B2J";
  }
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  Json payload = Json::object();
  payload["catalog"] = manifest;
  payload["issuer"] = std::string(karvo::settings::catalogKeyIssuer);
  payload["trustDomain"] = std::string(karvo::settings::catalogTrustDomain);
  payload["catalogId"] = "karvo-dev";
  payload["securityEpoch"] = 1;
  payload["catalogSequence"] = 2;
  payload["issuedAt"] = now;
  payload["expiresAt"] = expiresAt != 0 ? expiresAt : now + int64_t{7} * 24 * 3600 * 1000;
  catalogsign::EnvelopeRecipe recipe;
  recipe.header = catalogsign::headerJson("ES256", "karvo-catalog+jws",
                                          std::string(karvo::settings::catalogKeyKid));
  recipe.payload = payload.dump();
  return catalogsign::makeEnvelope(key, recipe);
}

std::string http2Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string frame;
  const auto length = static_cast<uint32_t>(payload.size());
  frame += static_cast<char>(length >> 16);
  frame += static_cast<char>(length >> 8);
  frame += static_cast<char>(length);
  frame += static_cast<char>(type);
  frame += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) frame += static_cast<char>(stream >> shift);
  return frame + payload;
}

void respond(SSL* ssl, const std::string& key, const std::string& keysDir) {
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nContent-Type: application/jose\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  if (key == "alpn-offer") {
    const unsigned char* chosen = nullptr;
    unsigned int chosenLength = 0;
    SSL_get0_alpn_selected(ssl, &chosen, &chosenLength);
    writeAll(ssl, answer(200, "OK", "Content-Type: text/plain\r\n",
                         "offered=" + offeredProtocols + ";chosen=" +
                             std::string(reinterpret_cast<const char*>(chosen), chosenLength)));
  } else if (key == "request-log") {
    std::string body;
    {
      std::lock_guard lock(logMutex);
      for (const std::string& entry : requestLog) body += entry + "----\n";
    }
    writeAll(ssl, answer(200, "OK", "Content-Type: text/plain\r\n", body));
  } else if (key == "h2-flood") {
    stream(ssl, http2Frame(4, 0, 0, "") + http2Frame(1, 0, 1, std::string(64, 'a')),
           http2Frame(9, 0, 1, std::string(16 * 1024 - 9, 'a')));
  } else if (key == "endless-status") {
    stream(ssl, "HTTP/1.1 200 ", "A");
  } else if (key == "endless-header") {
    stream(ssl, "HTTP/1.1 200 OK\r\nX-Flood: ", "A");
  } else if (key == "header-stream") {
    stream(ssl, "HTTP/1.1 200 OK\r\n", "X-A: b\r\n");
  } else if (key == "endless-chunk-line") {
    stream(ssl, chunked + "1", "0");
  } else if (key == "endless-body") {
    stream(ssl, "HTTP/1.1 200 OK\r\nContent-Type: application/jose\r\n\r\n", "A");
  } else if (key == "bad-chunk-size") {
    writeAll(ssl, chunked + "zz\r\nabc\r\n0\r\n\r\n");
  } else if (key == "gzip-corrupt") {
    writeAll(ssl, answer(200, "OK", "Content-Type: application/jose\r\nContent-Encoding: gzip\r\n",
                         std::string("\x1f\x8b\x08\x00garbage-not-deflate", 23)));
  } else if (key == "two-lengths") {
    writeAll(ssl,
             "HTTP/1.1 200 OK\r\nContent-Type: application/jose\r\nContent-Length: 5\r\n"
             "Content-Length: 9\r\nConnection: close\r\n\r\nabcdefghi");
  } else if (key == "basic-auth") {
    writeAll(ssl, answer(401, "Unauthorized", "WWW-Authenticate: Basic realm=\"catalog\"\r\n",
                         "credentials please"));
  } else if (key == "set-cookie") {
    writeAll(ssl, answer(200, "OK",
                         "Content-Type: text/plain\r\nSet-Cookie: tracker=device-42; Path=/; "
                         "Max-Age=86400\r\n",
                         "ok"));
  } else if (key == "hostile-names" || key == "far-future") {
    const bool hostileNames = key == "hostile-names";
    // 3000-01-01T00:00:00Z
    const int64_t expiresAt = hostileNames ? 0 : int64_t{32'503'680'000'000};
    writeAll(ssl, answer(200, "OK", "Content-Type: application/jose\r\n",
                         signedCatalog(keysDir, hostileNames, expiresAt)));
  } else {
    writeAll(ssl, answer(404, "Not Found", "", ""));
  }
}

void serve(int fd, SSL_CTX* context, bool cnOnly, std::string keysDir) {
  timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequestHead) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) break;
      head.append(buffer, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(logMutex);
      if (requestLog.size() < kMaxLogEntries) {
        requestLog.push_back("alpn=" + offeredProtocols + "\n" + head);
      }
    }
    // GET /app/KEY?query HTTP/1.1
    const size_t pathStart = head.find(' ');
    const size_t pathEnd = head.find_first_of(" ?", pathStart + 1);
    if (cnOnly) {
      writeAll(ssl, answer(200, "OK", "Content-Type: text/plain\r\n", "ok"));
    } else if (pathStart != std::string::npos && pathEnd != std::string::npos) {
      const std::string path = head.substr(pathStart + 1, pathEnd - pathStart - 1);
      respond(ssl, path.substr(path.rfind('/') + 1), keysDir);
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  close(fd);
  --connections;
}

int listenOnLoopback() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 64) != 0) {
    std::perror("hostile-https: listen");
    std::exit(1);
  }
  return fd;
}

int portOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

SSL_CTX* serverContext() {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_alpn_select_cb(context, selectProtocol, nullptr);
  return context;
}

}  // namespace

int main(int argc, char** argv) {
  std::string keysDir = KARVO_SOURCE_DIR "/testing/keys";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--keys" && i + 1 < argc) {
      keysDir = argv[++i];
    } else if (arg == "--exit-with-parent") {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() == 1) return 0;
    } else {
      std::fprintf(stderr, "usage: hostile-https [--keys DIR] [--exit-with-parent]\n");
      return 2;
    }
  }
  std::signal(SIGPIPE, SIG_IGN);

  SSL_CTX* normal = serverContext();
  if (SSL_CTX_use_certificate_chain_file(normal, (keysDir + "/server.pem").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(normal, (keysDir + "/server.key").c_str(), SSL_FILETYPE_PEM) !=
          1) {
    std::fprintf(stderr, "hostile-https: cannot load the server certificate from %s\n",
                 keysDir.c_str());
    return 1;
  }
  SSL_CTX* cnOnly = serverContext();
  const hostile::CertificateAndKey made =
      hostile::makeCnOnlyCertificate(keysDir + "/ca.pem", keysDir + "/ca.key");
  SSL_CTX_use_certificate(cnOnly, made.certificate);
  SSL_CTX_use_PrivateKey(cnOnly, made.key);

  const int listeners[2] = {listenOnLoopback(), listenOnLoopback()};
  std::printf("hostile-https ready port=%d cn-only-port=%d\n", portOf(listeners[0]),
              portOf(listeners[1]));
  std::fflush(stdout);

  pollfd polls[2] = {{listeners[0], POLLIN, 0}, {listeners[1], POLLIN, 0}};
  for (;;) {
    if (poll(polls, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(polls[i].revents & POLLIN)) continue;
      const int fd = accept4(listeners[i], nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (connections.load() >= kMaxConnections) {
        close(fd);
        continue;
      }
      ++connections;
      std::thread(serve, fd, i == 0 ? normal : cnOnly, i == 1, keysDir).detach();
    }
  }
}
