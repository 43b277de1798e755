// The control-API client against a scripted HTTP peer on 127.0.0.1: headers it sends, answers
// it accepts, every error text, and its time limits.
#include "clash_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <thread>
#include <vector>

#include "foreign_listener.h"

namespace karvo::engine {
namespace {

using namespace std::chrono_literals;

// Accepts one connection, reads the request head (and a body of Content-Length), then runs the
// script with the connection.
class HttpPeer {
 public:
  HttpPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  ~HttpPeer() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  void serve(std::function<void(int)> script) { serveEach({std::move(script)}); }
  // One connection after another, each with its own script.
  void serveEach(std::vector<std::function<void(int)>> scripts) {
    thread_ = std::thread([this, scripts = std::move(scripts)] {
      for (const auto& script : scripts) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        _readRequest(c);
        script(c);
        ::close(c);
      }
    });
  }
  void answer(std::string bytes) {
    serve([bytes = std::move(bytes)](int c) {
      (void)!::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    });
  }
  [[nodiscard]] int port() const { return port_; }
  std::string request;  // of every connection, one after another

 private:
  void _readRequest(int c) {
    const size_t from = request.size();
    char buf[4096];
    while (request.find("\r\n\r\n", from) == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    const size_t cl = request.find("Content-Length: ", from);
    if (cl != std::string::npos) {
      const size_t want = std::stoul(request.substr(cl + 16));
      while (request.size() - (request.find("\r\n\r\n", from) + 4) < want) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

std::string ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no failure>";
}

TEST(ClashClientTest, SendsBearerAndJsonBodyAndReturnsTheBody) {
  HttpPeer peer;
  peer.answer("HTTP/1.1 204 No Content\r\n\r\n");
  EXPECT_EQ(ClashClient(peer.port(), "abc").request("PUT", "/proxies/karvo", R"({"name":"x"})"),
            "");
  EXPECT_EQ(peer.request.rfind("PUT /proxies/karvo HTTP/1.1\r\n", 0), 0u) << peer.request;
  EXPECT_NE(peer.request.find("\r\nAuthorization: Bearer abc\r\n"), std::string::npos);
  EXPECT_NE(peer.request.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(peer.request.find("\r\n\r\n{\"name\":\"x\"}"), std::string::npos);

  HttpPeer open;
  open.answer(ok(R"({"version":"1"})"));
  EXPECT_EQ(ClashClient(open.port(), "").request("GET", "/version"), R"({"version":"1"})");
  EXPECT_EQ(open.request.find("Authorization"), std::string::npos);
}

TEST(ClashClientTest, BodiesByLengthChunksOrClose) {
  struct Case {
    const char* name;
    std::string answer;
    std::string body;
  };
  const Case cases[] = {
      {"length", ok("hello"), "hello"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
       "world\r\n0\r\n\r\n",
       "hello world"},
      {"until close", "HTTP/1.0 200 OK\r\n\r\nall of it", "all of it"},
  };
  for (const Case& c : cases) {
    HttpPeer peer;
    peer.answer(c.answer);
    EXPECT_EQ(ClashClient(peer.port(), "").request("GET", "/x"), c.body) << c.name;
  }
}

TEST(ClashClientTest, FailureTexts) {
  struct Case {
    const char* name;
    std::string answer;
    std::string text;
  };
  const Case cases[] = {
      {"unauthorised", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n",
       "clash api: HTTP 401"},
      {"not found", "HTTP/1.1 404 Not Found\r\n\r\n", "clash api: HTTP 404"},
      {"not http", "SSH-2.0-OpenSSH\r\n\r\n", "clash api: HTTP 0"},
      {"closed", "", "clash api: HTTP 0"},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       "clash api: reply cut short"},
  };
  for (const Case& c : cases) {
    HttpPeer peer;
    peer.answer(c.answer);
    EXPECT_EQ(failureOf([&] { (void)ClashClient(peer.port(), "s").request("GET", "/x"); }), c.text)
        << c.name;
  }
  EXPECT_EQ(failureOf([&] { (void)ClashClient(70000, "").request("GET", "/x"); }),
            "clash api: bad url /x");
}

TEST(ClashClientTest, ConnectionRefused) {
  int port = 0;
  {
    HttpPeer gone;  // its port is free again once it is closed
    port = gone.port();
    gone.answer("");
    (void)failureOf([&] { (void)ClashClient(port, "").request("GET", "/x"); });
  }
  EXPECT_EQ(failureOf([&] { (void)ClashClient(port, "").request("GET", "/x"); }),
            "clash api: connect: Connection refused");
}

TEST(ClashClientTest, TotalsNeedBothNumbers) {
  struct Case {
    const char* name;
    std::string body;
    std::string text;  // empty: success
    ClashTotals totals;
  };
  const Case cases[] = {
      {"both", R"({"uploadTotal":1500,"downloadTotal":5200,"connections":[]})", "", {1500, 5200}},
      {"float", R"({"uploadTotal":1.0e3,"downloadTotal":2})", "", {1000, 2}},
      {"array", "[1,2]", "clash api: unreadable reply", {}},
      {"missing down", R"({"uploadTotal":1})", "clash api: unreadable reply", {}},
      {"text total", R"({"uploadTotal":"1","downloadTotal":2})", "clash api: unreadable reply", {}},
  };
  for (const Case& c : cases) {
    HttpPeer peer;
    peer.answer(ok(c.body));
    ClashTotals got;
    const std::string text = failureOf([&] { got = ClashClient(peer.port(), "").totals(); });
    if (c.text.empty()) {
      EXPECT_EQ(text, "<no failure>") << c.name;
      EXPECT_EQ(got.up, c.totals.up) << c.name;
      EXPECT_EQ(got.down, c.totals.down) << c.name;
    } else {
      EXPECT_EQ(text, c.text) << c.name;
    }
  }
  HttpPeer peer;
  peer.answer(ok("{not json"));
  EXPECT_NE(failureOf([&] { (void)ClashClient(peer.port(), "").totals(); }).find("parse error"),
            std::string::npos);
}

TEST(ClashClientTest, ManyOneByteChunksDecodeInLinearTime) {
  // 1 MiB of body as one-byte chunks (6 MiB on the wire) sent at once: decoding each read's
  // worth from the start again would take minutes of CPU; decoding on from where it stopped
  // takes a fraction of a second.
  constexpr size_t kBytes = 1 << 20;
  HttpPeer peer;
  peer.serve([](int c) {
    std::string wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    wire.reserve(wire.size() + kBytes * 6 + 5);
    for (size_t i = 0; i < kBytes; ++i) wire += "1\r\nx\r\n";
    wire += "0\r\n\r\n";
    size_t done = 0;
    while (done < wire.size()) {
      const ssize_t n = ::send(c, wire.data() + done, wire.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  });
  timespec cpu0{}, cpu1{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
  const auto t0 = std::chrono::steady_clock::now();
  std::string body;
  EXPECT_EQ(failureOf([&] { body = ClashClient(peer.port(), "").request("GET", "/x"); }),
            "<no failure>");
  const auto took = std::chrono::steady_clock::now() - t0;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
  EXPECT_EQ(body.size(), kBytes);
  EXPECT_EQ(body.find_first_not_of('x'), std::string::npos);
  EXPECT_LT(took, 2s);
  const double cpuSeconds =
      static_cast<double>(cpu1.tv_sec - cpu0.tv_sec) + static_cast<double>(cpu1.tv_nsec - cpu0.tv_nsec) / 1e9;
  EXPECT_LT(cpuSeconds, 1.0);
}

TEST(ClashClientTest, SilentPeerTimesOutAfterThreeSecondsAndADripAfterFive) {
  {
    HttpPeer peer;
    peer.serve([](int) { std::this_thread::sleep_for(4s); });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf([&] { (void)ClashClient(peer.port(), "").request("GET", "/x"); }),
              "clash api: timed out");
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GT(took, 2900ms);
    EXPECT_LT(took, 3500ms);
  }
  {
    // A byte every 800 ms never idles 3 s, but the whole request is cut off at 5 s.
    HttpPeer peer;
    peer.serve([](int c) {
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
      (void)!::send(c, head.data(), head.size(), MSG_NOSIGNAL);
      for (int i = 0; i < 9; ++i) {
        std::this_thread::sleep_for(800ms);
        if (::send(c, "x", 1, MSG_NOSIGNAL) != 1) return;
      }
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf([&] { (void)ClashClient(peer.port(), "").request("GET", "/x"); }),
              "clash api: timed out");
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GT(took, 4900ms);
    EXPECT_LT(took, 5500ms);
  }
}

TEST(ClashClientTest, APortHeldByAnotherUserGetsNoSecret) {
  using karvo::testing::ForeignListener;
  for (const ForeignListener::Bind bind :
       {ForeignListener::Bind::ipv4Loopback, ForeignListener::Bind::ipv6Any}) {
    ForeignListener listener(bind);
    if (!listener.skippedBecause().empty()) GTEST_SKIP() << listener.skippedBecause();
    const std::string text = failureOf(
        [&] { (void)ClashClient(listener.port(), "the-control-secret").request("GET", "/x"); });
    EXPECT_EQ(text, "clash api: port " + std::to_string(listener.port()) +
                        " on 127.0.0.1 is held by user " + std::to_string(listener.uid()) +
                        ", not by the core; the secret was not sent");
    EXPECT_EQ(listener.received(), "");
  }
}


// The stream's peer: answers /connections with `totals` on the first connection, then sends the
// /traffic answer (head and body) on the second in the given pieces with a pause before each,
// and keeps that connection open for `holdOpen` after.
struct StreamScript {
  std::string totals;
  std::string stream;  // sent at once on the second connection
  std::vector<std::pair<std::chrono::milliseconds, std::string>> pieces;
  std::chrono::milliseconds holdOpen{0};
};

void serveStream(HttpPeer& peer, StreamScript script) {
  auto shared = std::make_shared<StreamScript>(std::move(script));
  peer.serveEach({[shared](int c) {
                    (void)!::send(c, shared->totals.data(), shared->totals.size(), MSG_NOSIGNAL);
                  },
                  [shared](int c) {
                    (void)!::send(c, shared->stream.data(), shared->stream.size(), MSG_NOSIGNAL);
                    for (const auto& [pause, bytes] : shared->pieces) {
                      std::this_thread::sleep_for(pause);
                      if (::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) return;
                    }
                    std::this_thread::sleep_for(shared->holdOpen);
                  }});
}

// Reads the stream until `lines` lines have come or it fails; the failure text or "".
std::string readLines(TrafficStream& stream, int lines, TrafficStream::Steps& sum,
                      std::chrono::milliseconds within = 3s) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  try {
    while (sum.lines < lines && std::chrono::steady_clock::now() < deadline) {
      const TrafficStream::Steps s = stream.read();
      sum.lines += s.lines;
      sum.up += s.up;
      sum.down += s.down;
      std::this_thread::sleep_for(20ms);
    }
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

const std::string kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";

std::string chunk(const std::string& data) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx", data.size());
  return std::string(size) + "\r\n" + data + "\r\n";
}

TEST(TrafficStreamTest, AsksForTotalsAndTheStreamInOneExchangeAndSumsItsLines) {
  HttpPeer peer;
  // The totals come chunked with a trailer; a line is split across chunks and sends; a read with
  // nothing new has no lines.
  const std::string totals =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
      chunk(R"({"uploadTotal":1000,"downloadTotal")") + chunk(R"(:5000,"connections":[]})") +
      "0\r\nX-Trailer: y\r\n\r\n";
  serveStream(peer, {totals, kStreamHead,
                     {{200ms, chunk("{\"up\":500,\"do")},
                      {100ms, chunk("wn\":200}\n")},
                      {300ms, chunk("{\"up\":1,\"down\":2}\n{\"up\":3,\"down\":4}\n")}},
                     500ms});
  TrafficStream stream(ClashClient(peer.port(), "sec"));
  EXPECT_EQ(stream.baseline().up, 1000);
  EXPECT_EQ(stream.baseline().down, 5000);
  EXPECT_EQ(stream.read().lines, 0);  // nothing has come yet
  TrafficStream::Steps sum;
  EXPECT_EQ(readLines(stream, 3, sum), "");
  EXPECT_EQ(sum.lines, 3);
  EXPECT_EQ(sum.up, 504);
  EXPECT_EQ(sum.down, 206);
  // The totals first, then the stream, each with the secret.
  const size_t second = peer.request.find("GET /traffic HTTP/1.1\r\n");
  EXPECT_EQ(peer.request.rfind("GET /connections HTTP/1.1\r\n", 0), 0u) << peer.request;
  ASSERT_NE(second, std::string::npos) << peer.request;
  EXPECT_NE(peer.request.find("Authorization: Bearer sec\r\n"), std::string::npos);
  EXPECT_NE(peer.request.find("Authorization: Bearer sec\r\n", second), std::string::npos);
}

TEST(TrafficStreamTest, EveryWayAStreamFailsIsAnErrorOfItsOwn) {
  struct Case {
    const char* name;
    StreamScript script;
    std::string text;
  };
  const std::string totals = ok(R"({"uploadTotal":1,"downloadTotal":2})");
  const std::string longLine = chunk(std::string(TrafficStream::kMaxLine + 1, ' '));
  const std::string hugeSizeLine = "1;" + std::string(2000, 'x') + "\r\nx\r\n";
  Case cases[] = {
      {"refused", {totals, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", {}, 1s},
       "clash api: HTTP 404"},
      {"ended", {totals, kStreamHead + chunk("{\"up\":1,\"down\":1}\n") + "0\r\n\r\n", {}, 1s},
       "clash api: traffic stream ended"},
      {"closed", {totals, kStreamHead, {{100ms, chunk("{\"up\":1,")}}, 0ms},
       "clash api: traffic stream ended"},
      {"not a line of steps", {totals, kStreamHead + chunk("[1,2]\n"), {}, 1s},
       "clash api: unreadable reply"},
      {"text step", {totals, kStreamHead + chunk("{\"up\":\"1\",\"down\":1}\n"), {}, 1s},
       "clash api: unreadable reply"},
      {"endless line", {totals, kStreamHead + longLine, {}, 1s}, "clash api: unreadable reply"},
      {"endless size line", {totals, kStreamHead + hugeSizeLine, {}, 1s},
       "clash api: unreadable reply"},
      {"length-delimited", {totals, ok("{\"up\":1,\"down\":1}\n"), {}, 1s},
       "clash api: unreadable reply"},
  };
  for (Case& c : cases) {
    HttpPeer peer;
    serveStream(peer, std::move(c.script));
    TrafficStream stream(ClashClient(peer.port(), ""));
    TrafficStream::Steps sum;
    EXPECT_EQ(readLines(stream, 100, sum, 2s), c.text) << c.name;
  }
}

TEST(TrafficStreamTest, ASilentStreamFailsAfterThreeSecondsWithoutALine) {
  // A byte a second keeps the connection busy but completes no line.
  HttpPeer peer;
  StreamScript script{ok(R"({"uploadTotal":1,"downloadTotal":2})"), kStreamHead, {}, 1s};
  for (int i = 0; i < 5; ++i) script.pieces.emplace_back(800ms, chunk(" "));
  serveStream(peer, std::move(script));
  TrafficStream stream(ClashClient(peer.port(), ""));
  const auto t0 = std::chrono::steady_clock::now();
  TrafficStream::Steps sum;
  EXPECT_EQ(readLines(stream, 1, sum, 5s), "clash api: traffic stream stalled");
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GT(took, 2900ms);
  EXPECT_LT(took, 3500ms);
}

TEST(TrafficStreamTest, OpeningKeepsTheRequestLimitsAndTheTotalsRules) {
  {
    HttpPeer peer;  // totals that never come
    peer.serve([](int) { std::this_thread::sleep_for(4s); });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf([&] { TrafficStream stream(ClashClient(peer.port(), "")); }),
              "clash api: timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3500ms);
  }
  HttpPeer peer;
  peer.answer(ok(R"({"uploadTotal":1})"));
  EXPECT_EQ(failureOf([&] { TrafficStream stream(ClashClient(peer.port(), "")); }),
            "clash api: unreadable reply");
}

}  // namespace
}  // namespace karvo::engine
