// The control-API client against a scripted HTTP peer on 127.0.0.1: headers it sends, answers
// it accepts, every error text, and its time limits.
#include "clash_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <thread>

#include "foreign_listener.h"

namespace karvo::engine {
namespace {

using namespace std::chrono_literals;

// Accepts one connection, reads the request head (and a body of Content-Length), then runs the
// script with the connection.
class HttpPeer {
 public:
  // The port stays 0 in the zeroed address, so the kernel picks a free one and getsockname() tells
  // which; peers therefore do not compete for a fixed port.
  HttpPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Listening starts here, not in the thread, so a client can connect as soon as the constructor
    // returns, even before accept() runs.
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  ~HttpPeer() {
    // The thread uses `fd_` and `request`, so it must end before either goes. It may still wait in
    // accept(): a peer given a script needs one client to connect, or this join never returns.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  // To be called once per peer: assigning a new thread over one that is still joinable ends the
  // process.
  void serve(std::function<void(int)> script) {
    thread_ = std::thread([this, script = std::move(script)] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      // The head may arrive in several pieces, so reading goes on until the blank line or until
      // the client closes.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      const size_t cl = request.find("Content-Length: ");
      if (cl != std::string::npos) {
        // 16 is the length of "Content-Length: ", and stoul stops at the line end. Body bytes that
        // came along with the head are counted in the loop below: {"name":"x"} needs 12 bytes
        // after the blank line, however they were split.
        const size_t want = std::stoul(request.substr(cl + 16));
        while (request.size() - (request.find("\r\n\r\n") + 4) < want) {
          const ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          request.append(buf, static_cast<size_t>(n));
        }
      }
      script(c);
      ::close(c);
    });
  }
  void answer(std::string bytes) {
    // MSG_NOSIGNAL keeps a client that has already hung up from killing the test process with
    // SIGPIPE. The close after the script also marks the end of a reply that has no length.
    serve([bytes = std::move(bytes)](int c) {
      (void)!::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    });
  }
  [[nodiscard]] int port() const { return port_; }
  std::string request;

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

std::string ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Turns a throw into its text, so that tables can compare failures as strings; the marker in angle
// brackets stands for a call that threw nothing.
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
  // rfind with position 0 can match only at the start, so this checks the request line as a
  // prefix.
  EXPECT_EQ(peer.request.rfind("PUT /proxies/karvo HTTP/1.1\r\n", 0), 0u) << peer.request;
  EXPECT_NE(peer.request.find("\r\nAuthorization: Bearer abc\r\n"), std::string::npos);
  EXPECT_NE(peer.request.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  // The body must follow the blank line directly; the peer has read all the bytes Content-Length
  // announced before it replied.
  EXPECT_NE(peer.request.find("\r\n\r\n{\"name\":\"x\"}"), std::string::npos);

  HttpPeer open;
  open.answer(ok(R"({"version":"1"})"));
  EXPECT_EQ(ClashClient(open.port(), "").request("GET", "/version"), R"({"version":"1"})");
  // An empty secret must leave the header out altogether, not send an empty bearer.
  EXPECT_EQ(open.request.find("Authorization"), std::string::npos);
}

TEST(ClashClientTest, BodiesByLengthChunksOrClose) {
  struct Case {
    const char* name;
    std::string answer;
    std::string body;
  };
  // The three ways a reply can show where its body ends. In the chunked case the sizes 5 and 6
  // cover "hello" and " world" with its leading space; the literal is merely split after that
  // space.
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
  // HTTP 0 is the text for a reply without a readable status line, whether a foreign banner or a
  // bare close. In the last case 3 of 10 announced bytes arrive before the close, which must not
  // pass for a short body.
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
  // No peer is needed: 70000 is above 65535, so the call fails before there is anything to connect
  // to.
  EXPECT_EQ(failureOf([&] { (void)ClashClient(70000, "").request("GET", "/x"); }),
            "clash api: bad url /x");
}

TEST(ClashClientTest, ConnectionRefused) {
  int port = 0;
  {
    HttpPeer gone;  // its port is free again once it is closed
    port = gone.port();
    // The answer does not matter. The request gives the peer's accept() its connection, so that
    // the destructor can join the thread and close the port at the end of this block.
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
  // The float 1.0e3 must read as 1000. The array is valid JSON but no object, and a total given as
  // text is refused instead of being converted.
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
    // Assigned only when totals() returns, so it is compared in the success cases alone.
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
  // Only this part is checked, because the rest of the message is the parser's own wording.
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
    // Each chunk takes 6 bytes, "1", CRLF, "x", CRLF, and the closing chunk 5, so the text grows
    // without being copied again.
    wire.reserve(wire.size() + kBytes * 6 + 5);
    for (size_t i = 0; i < kBytes; ++i) wire += "1\r\nx\r\n";
    wire += "0\r\n\r\n";
    size_t done = 0;
    // send() may take only part of 6 MiB, so it is repeated from where it stopped; an error means
    // the client is gone.
    while (done < wire.size()) {
      const ssize_t n = ::send(c, wire.data() + done, wire.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  });
  // The thread clock counts the calling thread alone, which leaves out the peer's work of building
  // and sending the reply. The wall clock beside it includes both.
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
  // The nanosecond difference may be negative and still adds up: from 1 s 900000000 ns to 2 s
  // 100000000 ns is 1 - 0.8 = 0.2 s.
  const double cpuSeconds =
      static_cast<double>(cpu1.tv_sec - cpu0.tv_sec) + static_cast<double>(cpu1.tv_nsec - cpu0.tv_nsec) / 1e9;
  EXPECT_LT(cpuSeconds, 1.0);
}

TEST(ClashClientTest, SilentPeerTimesOutAfterThreeSecondsAndADripAfterFive) {
  {
    HttpPeer peer;
    // Silent for longer than the 3 s limit, so the client's timeout comes before the peer's close,
    // which would give another error.
    peer.serve([](int) { std::this_thread::sleep_for(4s); });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf([&] { (void)ClashClient(peer.port(), "").request("GET", "/x"); }),
              "clash api: timed out");
    // Taken before the block ends, because the peer's destructor then waits out the rest of the 4
    // s sleep.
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
      // Nine bytes at 800 ms would last 7.2 s, well past the limit; about six have gone out at 5
      // s. The announced 100 are never reached, so the reply cannot complete first.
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
    // Skips the whole test, including a bind not yet tried, when the listener cannot be set up
    // here.
    if (!listener.skippedBecause().empty()) GTEST_SKIP() << listener.skippedBecause();
    const std::string text = failureOf(
        [&] { (void)ClashClient(listener.port(), "the-control-secret").request("GET", "/x"); });
    EXPECT_EQ(text, "clash api: port " + std::to_string(listener.port()) +
                        " on 127.0.0.1 is held by user " + std::to_string(listener.uid()) +
                        ", not by the core; the secret was not sent");
    // Not a single byte may arrive, not even the request line: the owner has to be checked before
    // anything is sent.
    EXPECT_EQ(listener.received(), "");
  }
}

}  // namespace
}  // namespace karvo::engine
