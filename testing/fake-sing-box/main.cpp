// fake-sing-box run -c CONFIG
// fake-sing-box rule-set compile -o OUTPUT SOURCE
//
// The compile writes a stand-in of a binary rule set (the format's magic and the source's bytes),
// so that the daemon's staging of its rule sets works against this core too.
//
// Reads a sing-box configuration and serves the parts of the core's Clash-compatible control API
// that KARVO uses, on experimental.clash_api.external_controller (a loopback host:port), every
// request requiring "Authorization: Bearer SECRET" when a secret is configured:
//   GET  /version                      {"version": "..."}
//   GET  /proxies                      {"proxies": {name: {"type", "name", "now", "all", ...}}}
//   GET  /proxies/NAME                 one entry
//   PUT  /proxies/NAME {"name": TAG}   switch a selector group (204)
//   GET  /proxies/NAME/delay?url=&timeout=MS
//                                      a real TCP connect to the outbound's server:server_port
//                                      (a group answers through its current member); 200
//                                      {"delay": ms} or 504 {"message": ...}
//   GET  /connections                  {"uploadTotal", "downloadTotal"} that grow over time
// Logs one line per event to standard output. Ends with status 0 on SIGTERM or SIGINT.
//
// Switches (environment):
//   FAKE_SING_BOX_FAIL_START=S        exit at once with status S
//   FAKE_SING_BOX_IGNORE_SIGTERM=1    ignore SIGTERM (only SIGKILL ends it)
//   FAKE_SING_BOX_EXIT_AFTER_MS=N     exit by itself after N ms, with
//   FAKE_SING_BOX_EXIT_STATUS=S       status S (default 0)
//   FAKE_SING_BOX_API_DELAY_MS=N      every control-API answer comes only after N ms
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::ordered_json;

// Hands the whole line to one write call, without stdio buffering, so that a line logged just
// before _exit is not lost and lines from several threads are not built up piecemeal. A failed
// write is ignored on purpose.
void say(const std::string& line) {
  std::string out = "fake-sing-box: " + line + "\n";
  (void)!::write(STDOUT_FILENO, out.data(), out.size());
}

// Takes the value only when the whole string is a decimal number: "250" gives 250, while "250ms",
// an empty string or an unset variable give the fallback.
long envNumber(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  return (end && *end == '\0') ? n : fallback;
}

struct Outbound {
  std::string tag;
  std::string type;
  std::string server;
  int port = 0;
  std::vector<std::string> members;  // groups only
  std::string now;                   // groups only
};

std::mutex mu;  // guards the outbounds' "now"
// Filled by loadConfig before any API thread starts. After that no entry is added or removed, so
// pointers into the map stay valid and only "now" needs the mutex.
std::map<std::string, Outbound> outbounds;
// Tags in the order of the configuration, which the sorted map above loses. Each tag here is also
// a key of outbounds.
std::vector<std::string> order;
// Zero point of the traffic totals that /connections reports.
const auto started = std::chrono::steady_clock::now();
// Atomic because requests are handled on several server threads, and the counter is used without
// the mutex.
std::atomic<uint64_t> apiRequests{0};

bool isGroup(const Outbound& o) {
  return o.type == "selector" || o.type == "urltest";
}

std::string clashType(const std::string& type) {
  static const std::map<std::string, std::string> names = {{"selector", "Selector"},
                                                           {"urltest", "URLTest"},
                                                           {"direct", "Direct"},
                                                           {"block", "Reject"},
                                                           {"shadowsocks", "Shadowsocks"},
                                                           {"vmess", "VMess"},
                                                           {"vless", "VLESS"},
                                                           {"trojan", "Trojan"},
                                                           {"hysteria2", "Hysteria2"},
                                                           {"tuic", "TUIC"},
                                                           {"socks", "Socks"},
                                                           {"http", "HTTP"}};
  // A type that is not in the table is passed through unchanged instead of being refused.
  auto it = names.find(type);
  return it == names.end() ? type : it->second;
}

// Reads "now", so once the API is serving the caller must hold mu. "now" and "all" appear for
// groups only; the history is an empty list for every outbound.
ordered_json describe(const Outbound& o) {
  ordered_json j;
  j["type"] = clashType(o.type);
  j["name"] = o.tag;
  j["udp"] = true;
  j["history"] = ordered_json::array();
  if (isGroup(o)) {
    j["now"] = o.now;
    j["all"] = o.members;
  }
  return j;
}

// Connect time to host:port in ms (at least 1), or -1 when no connection was made in time.
long tcpConnectMs(const std::string& host, int port, long timeoutMs) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  long result = -1;
  // The clock starts after name resolution, so neither the result nor the timeout includes the
  // lookup.
  const auto t0 = std::chrono::steady_clock::now();
  // Tries the resolved addresses in turn and stops at the first that connects. All of them share
  // one time budget, and the reported time includes earlier failed attempts.
  for (addrinfo* ai = res; ai && result < 0; ai = ai->ai_next) {
    // Non-blocking, so that connect returns at once and the wait can be bounded by poll instead of
    // by the kernel's own, much longer, connect timeout.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      // What remains of the shared budget: with a timeout of 5000 ms and 3000 ms spent on the
      // first address, the second gets 2000 ms. At zero or less the address counts as failed
      // without a poll.
      long left = timeoutMs - std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - t0)
                                  .count();
      if (left > 0 && ::poll(&p, 1, static_cast<int>(left)) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        // poll also reports a refused connection as ready, so only SO_ERROR tells whether the
        // connect succeeded.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err == 0 ? 0 : -1;
      } else {
        rc = -1;
      }
    }
    if (rc == 0) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - t0)
                    .count();
      // A loopback connect often takes less than a millisecond; rounding 0 up to 1 keeps a success
      // distinct from no delay at all.
      result = ms < 1 ? 1 : static_cast<long>(ms);
    }
    ::close(fd);
  }
  freeaddrinfo(res);
  return result;
}

// The outbound a delay test of `name` goes through: groups answer through their current member.
const Outbound* resolveMember(const std::string& name) {
  std::string current = name;
  // Each pass looks up one tag: selector A, its member urltest B and B's member C take three
  // passes. The limit of 16 ends groups that point at each other in a circle, which then give null
  // just like a member that does not exist. The caller must hold mu, as "now" is read on the way.
  for (int hops = 0; hops < 16; ++hops) {
    auto it = outbounds.find(current);
    if (it == outbounds.end()) return nullptr;
    if (!isGroup(it->second)) return &it->second;
    current = it->second.now;
  }
  return nullptr;
}

// Returns nothing, which lets the handlers below write "return json(...)" to answer and leave in
// one statement.
void json(httplib::Response& res, int status, const ordered_json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

bool loadConfig(const std::string& path, std::string* host, int* port, std::string* secret) {
  std::ifstream in(path);
  if (!in) {
    say("cannot open " + path);
    return false;
  }
  // The last argument turns parse exceptions off; bad JSON comes back as a discarded value, which
  // the next check catches.
  ordered_json config = ordered_json::parse(in, nullptr, false);
  if (config.is_discarded() || !config.is_object()) {
    say("decode config: not a JSON object");
    return false;
  }
  for (const auto& o : config.value("outbounds", ordered_json::array())) {
    if (!o.is_object()) continue;
    Outbound out;
    out.tag = o.value("tag", "");
    out.type = o.value("type", "");
    out.server = o.value("server", "");
    out.port = o.value("server_port", 0);
    if (isGroup(out)) {
      out.members = o.value("outbounds", std::vector<std::string>{});
      // A group starts on its "default", or else on its first member. With no members "now" stays
      // empty, and a delay test through the group finds no outbound.
      out.now = o.value("default", out.members.empty() ? std::string() : out.members.front());
    }
    // Entries without a tag are dropped, and of two entries with the same tag the first one wins.
    // This keeps order free of duplicates.
    if (out.tag.empty() || outbounds.count(out.tag)) continue;
    order.push_back(out.tag);
    outbounds[out.tag] = out;
  }
  // Ensures that a "direct" outbound exists even when the configuration defines none; it then
  // comes last in the listing.
  if (!outbounds.count("direct")) {
    Outbound direct;
    direct.tag = "direct";
    direct.type = "direct";
    order.push_back("direct");
    outbounds["direct"] = direct;
  }
  // Each missing level becomes an empty object, so a configuration without these sections falls
  // through to the defaults below.
  const ordered_json api = config.value("experimental", ordered_json::object())
                               .value("clash_api", ordered_json::object());
  std::string controller = api.value("external_controller", "127.0.0.1:9090");
  *secret = api.value("secret", "");
  // Splits at the last colon because an IPv6 host has colons of its own: "[::1]:9090" splits into
  // "[::1]" and 9090.
  size_t colon = controller.rfind(':');
  if (colon == std::string::npos) {
    say("external_controller has no port: " + controller);
    return false;
  }
  *host = controller.substr(0, colon);
  // Strips the brackets, which belong to the written form only: "[::1]" has 5 characters, and the
  // 3 from index 1 are "::1".
  if (host->size() >= 2 && host->front() == '[') *host = host->substr(1, host->size() - 2);
  *port = std::atoi(controller.c_str() + colon + 1);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string configPath;
  if (argc == 6 && std::string(argv[1]) == "rule-set" && std::string(argv[2]) == "compile" &&
      std::string(argv[3]) == "-o") {
    std::ifstream source(argv[5], std::ios::binary);
    std::ofstream output(argv[4], std::ios::binary | std::ios::trunc);
    // Copies the source byte for byte after the magic. An empty source inserts no characters,
    // which sets the output's fail bit and so ends in status 1.
    output << "SRS" << source.rdbuf();
    // Closed before the check so that an error in flushing the last bytes still shows in the
    // stream state.
    output.close();
    return source && output ? 0 : 1;
  }
  if (argc == 4 && std::string(argv[1]) == "run" && std::string(argv[2]) == "-c") {
    configPath = argv[3];
  } else {
    std::fputs("usage: fake-sing-box run -c CONFIG | rule-set compile -o OUTPUT SOURCE\n", stderr);
    return 2;
  }
  // Comes before the configuration is read, so the asked status wins over any configuration error.
  // A value that is not a number gives status 0.
  if (const char* fail = std::getenv("FAKE_SING_BOX_FAIL_START")) {
    say("failing at start as asked");
    return std::atoi(fail);
  }

  // Signals are taken by one thread; the API threads never see them.
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGTERM);
  sigaddset(&quit, SIGINT);
  const bool ignoreTerm = envNumber("FAKE_SING_BOX_IGNORE_SIGTERM", 0) == 1;
  if (ignoreTerm) {
    // SIGTERM must leave the set as well as be ignored: a blocked signal in the set could still be
    // taken by the sigwait at the end.
    sigdelset(&quit, SIGTERM);
    ::signal(SIGTERM, SIG_IGN);
  }
  // Must run before any thread is created, because new threads inherit the mask. A thread started
  // earlier could receive the signal and end the process by its default action.
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);

  std::string host;
  std::string secret;
  int port = 0;
  if (!loadConfig(configPath, &host, &port, &secret)) return 1;
  say("started with " + std::to_string(outbounds.size()) + " outbounds, pid " +
      std::to_string(::getpid()));

  const long apiDelay = envNumber("FAKE_SING_BOX_API_DELAY_MS", 0);
  httplib::Server server;
  // Runs before every route. The delay comes first, so refusals are late too, and the request is
  // counted before the secret is checked. "Handled" ends the request here; "Unhandled" lets it go
  // on to its route.
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (apiDelay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(apiDelay));
    ++apiRequests;
    if (!secret.empty() && req.get_header_value("Authorization") != "Bearer " + secret) {
      json(res, 401, {{"message", "Unauthorized"}});
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.Get("/version", [](const httplib::Request&, httplib::Response& res) {
    json(res, 200, {{"premium", true}, {"meta", true}, {"version", "1.12.0-fake"}});
  });
  server.Get("/proxies", [](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    ordered_json proxies = ordered_json::object();
    // The lookup by [] inserts nothing, since each tag in order has its entry. The ordered JSON
    // object keeps the configuration's order.
    for (const std::string& tag : order) proxies[tag] = describe(outbounds[tag]);
    json(res, 200, {{"proxies", proxies}});
  });
  // The name stops at a slash, so "/proxies/NAME/delay" does not match here and reaches its own
  // handler.
  server.Get(R"(/proxies/([^/]+))", [](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = outbounds.find(req.matches[1]);
    if (it == outbounds.end()) return json(res, 404, {{"message", "Resource not found"}});
    json(res, 200, describe(it->second));
  });
  server.Put(R"(/proxies/([^/]+))", [](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = outbounds.find(req.matches[1]);
    if (it == outbounds.end()) return json(res, 404, {{"message", "Resource not found"}});
    ordered_json body = ordered_json::parse(req.body, nullptr, false);
    // The order of these tests matters: "name" is looked at only once the body is known to be an
    // object that contains it.
    if (body.is_discarded() || !body.is_object() || !body.contains("name") ||
        !body["name"].is_string()) {
      return json(res, 400, {{"message", "Body invalid"}});
    }
    Outbound& group = it->second;
    const std::string name = body["name"];
    // A urltest group is a group too, but it cannot be switched by hand.
    if (group.type != "selector") {
      return json(res, 400, {{"message", "Must be a Selector"}});
    }
    // Only a listed member may become "now"; a refused request leaves the former choice in place.
    if (std::find(group.members.begin(), group.members.end(), name) == group.members.end()) {
      return json(res, 400, {{"message", "Selector update error: not found"}});
    }
    group.now = name;
    say("selected " + name + " in " + group.tag);
    res.status = 204;
  });
  server.Get(R"(/proxies/([^/]+)/delay)", [](const httplib::Request& req, httplib::Response& res) {
    long timeout = 5000;
    if (req.has_param("timeout")) timeout = std::atol(req.get_param_value("timeout").c_str());
    // Text that is not a number is read as 0 and is refused here along with zero and negative
    // values.
    if (timeout <= 0) return json(res, 400, {{"message", "Body invalid"}});
    std::string host;
    int port = 0;
    {
      // The lock covers only the choice of target. Host and port are copied out, so a connect that
      // takes seconds does not hold up the other requests.
      std::lock_guard<std::mutex> lock(mu);
      // Tells an unknown name (404) apart from a known group that leads to no outbound (503).
      if (!outbounds.count(req.matches[1])) {
        return json(res, 404, {{"message", "Resource not found"}});
      }
      const Outbound* out = resolveMember(req.matches[1]);
      if (!out) return json(res, 503, {{"message", "An error occurred in the delay test"}});
      host = out->server;
      port = out->port;
      if (out->type == "direct") {
        // Direct goes to the test URL itself: http(s)://HOST[:PORT]/...
        std::string url = req.get_param_value("url");
        size_t scheme = url.find("://");
        std::string rest = scheme == std::string::npos ? url : url.substr(scheme + 3);
        std::string authority = rest.substr(0, rest.find('/'));
        size_t colon = authority.rfind(':');
        bool https = url.rfind("https", 0) == 0;
        host = colon == std::string::npos ? authority : authority.substr(0, colon);
        port = colon == std::string::npos ? (https ? 443 : 80)
                                          : std::atoi(authority.c_str() + colon + 1);
      }
      if (out->type == "block") return json(res, 503, {{"message", "blocked"}});
    }
    // An outbound without a server or port cannot be dialled and is answered like a timeout, at
    // once.
    long ms = (host.empty() || port <= 0) ? -1 : tcpConnectMs(host, port, timeout);
    if (ms < 0) return json(res, 504, {{"message", "Timeout"}});
    json(res, 200, {{"delay", ms}});
  });
  server.Get("/connections", [](const httplib::Request&, httplib::Response& res) {
    // Totals grow with time and with every look, like a tunnel carrying some traffic.
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - started)
                       .count();
    uint64_t n = apiRequests.load();
    // After 1000 ms and 2 requests, upload is 3000 + 1024 = 4024 and download 11000 + 4096 =
    // 15096. The request being answered is already counted, so two looks in the same millisecond
    // still differ.
    uint64_t up = static_cast<uint64_t>(elapsed) * 3 + n * 512;
    uint64_t down = static_cast<uint64_t>(elapsed) * 11 + n * 2048;
    json(res, 200,
         {{"downloadTotal", down},
          {"uploadTotal", up},
          {"connections", ordered_json::array()},
          {"memory", 0}});
  });

  // Binding is separate from listening so that a port in use is reported here with status 1, and
  // the line below is logged only once the port is held.
  if (!server.bind_to_port(host, port)) {
    say("listen on " + host + ":" + std::to_string(port) + " failed");
    return 1;
  }
  say("control API on " + host + ":" + std::to_string(port));
  std::thread api([&] { server.listen_after_bind(); });

  const long exitAfter = envNumber("FAKE_SING_BOX_EXIT_AFTER_MS", -1);
  // The fallback of -1 means no timed exit, while 0 asks for an exit right away.
  if (exitAfter >= 0) {
    const int status = static_cast<int>(envNumber("FAKE_SING_BOX_EXIT_STATUS", 0));
    // Detached, because a signal may end main first and nobody would wait for the timer. It leaves
    // through _exit, which skips the destructors of objects that the API threads may still be
    // using.
    std::thread([exitAfter, status] {
      std::this_thread::sleep_for(std::chrono::milliseconds(exitAfter));
      say("exiting with status " + std::to_string(status) + " as asked");
      ::_exit(status);
    }).detach();
  }

  int sig = 0;
  // sigwait returns non-zero on an error, not on a signal, so it is simply called again.
  while (sigwait(&quit, &sig) != 0) {
  }
  say(std::string("stopping on ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT"));
  // Stopping makes listen_after_bind return; without it the join would wait forever. The join in
  // turn keeps the server, secret and delay alive until no handler uses them.
  server.stop();
  api.join();
  return 0;
}
