// The helper client over a real Unix-domain socket with a scripted peer: framing, limits,
// timeouts, every error text, and the lenient decoding of answers.
#include "helper_client.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "cancellation.h"
#include "socket_transport.h"

namespace karvo::engine {
namespace {

using namespace std::chrono_literals;

// A listening socket in a fresh folder; serve() answers one connection on a thread.
class Peer {
 public:
  Peer() {
    char pattern[] = "/tmp/karvo-helper-client-XXXXXX";
    // mkdtemp writes the chosen name over the six X's, so the pattern has to be a writable array
    // and not a string literal.
    dir_ = ::mkdtemp(pattern);
    path_ = dir_ + "/helper.sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The copy has no length check of its own; it holds because the path has a fixed size: 31
    // characters of folder plus 12 for "/helper.sock" make 43, well inside sun_path.
    std::strcpy(a.sun_path, path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Listening from the constructor on lets a client connect before the serving thread reaches
    // accept(); the connection waits in the backlog meanwhile.
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  // Joins before closing, because the thread still uses fd_ and received. A test that has called
  // serve() must therefore also connect once, or accept() never returns and the join waits for
  // good.
  ~Peer() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    std::filesystem::remove_all(dir_);
  }
  // Accepts one connection and runs `script` with it; `received` gets the bytes read up to the
  // first line feed.
  void serve(std::function<void(int fd)> script) {
    // Good for one call per Peer: assigning a new thread over one that is still joinable ends the
    // process. The thread keeps `this`, so a Peer has to stay where it was built.
    thread_ = std::thread([this, script = std::move(script)] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char byte;
      // The request is read in full before the script runs, one byte at a time so that nothing
      // after the line feed is taken from the socket.
      while (::recv(c, &byte, 1, 0) == 1) {
        received += byte;
        if (byte == '\n') break;
      }
      // The script borrows the connection and must not close it; that happens here once it
      // returns, so a script that does nothing looks to the client like a peer that hung up.
      script(c);
      ::close(c);
    });
  }
  void answer(std::string line) {
    serve([line = std::move(line)](int c) {
      size_t done = 0;
      while (done < line.size()) {
        // send() may take part of a long line, hence the loop. MSG_NOSIGNAL turns a client that
        // has already left into an error return instead of a SIGPIPE that would kill the test
        // program.
        const ssize_t n = ::send(c, line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
      }
    });
  }
  void closeListener() {
    ::close(fd_);
    // Marks the listener as closed so that the destructor does not close the same number again,
    // which could by then belong to another file.
    fd_ = -1;
  }
  [[nodiscard]] const std::string& path() const { return path_; }
  // Filled by the serving thread without a lock. A test reads it after the answer has come back,
  // and the thread sends that only when it has finished writing here.
  std::string received;

 private:
  std::string dir_;
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
};

// The cancellation travels as a plain pointer, so the caller keeps it alive for as long as the
// client is in use.
HelperClient clientFor(const std::string& path, std::chrono::milliseconds timeout = 10s,
                       Cancellation* cancellation = nullptr) {
  return HelperClient(std::make_shared<SocketTransport>(path, timeout, cancellation));
}

// Turns the outcome into text so that a success can stand in a table beside the failures. Anything
// thrown that does not derive from std::exception passes through and fails the test.
std::string failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no failure>";
}

TEST(HelperClientTest, SendsOneLineAndDecodesTheAnswer) {
  Peer peer;
  peer.answer(
      R"({"ok":true,"running":true,"pid":42,"error":"","build":"2027","blocking":true,)"
      R"("controlPort":41234,"extra":1})"
      "\n");
  // In this C++ literal "a\nb" holds a real line feed, the very character that ends a request. The
  // unknown member "extra" in the answer must not disturb the decoding.
  const HelperReply r = clientFor(peer.path()).send({{"op", "start"}, {"selected", "a\nb"}});
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.running);
  EXPECT_EQ(r.pid, 42);
  EXPECT_EQ(r.build, "2027");
  EXPECT_TRUE(r.blocking);
  EXPECT_EQ(r.controlPort, 41234);
  // Exactly one line feed, at the end: the one inside the text travels escaped.
  ASSERT_FALSE(peer.received.empty());
  EXPECT_EQ(peer.received.find('\n'), peer.received.size() - 1);
  EXPECT_EQ(peer.received.find('\r'), std::string::npos);
  // In the raw string \n is a backslash and an n. The peer stops reading at the first line feed,
  // so an unescaped one would cut the request after "a" and this search would find nothing.
  EXPECT_NE(peer.received.find(R"("selected":"a\nb")"), std::string::npos) << peer.received;
}

TEST(HelperClientTest, MembersOfOtherTypesTakeTheirDefaults) {
  // Nothing is converted: the text "7" does not become 7 and the number 1 does not become true. A
  // wrong type neither throws nor spoils the other members.
  const HelperReply r = HelperClient::decode(
      R"({"ok":"yes","running":1,"pid":"7","error":5,"blocking":"true","controlPort":"9090"})");
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.running);
  EXPECT_EQ(r.pid, 0);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.build, "");
  EXPECT_FALSE(r.blocking);
  EXPECT_EQ(r.controlPort, 0);
  // 70000 is a number but lies above the highest port, 65535. It must read as 0, not as the 4464
  // that would be left after a cut to 16 bits.
  EXPECT_EQ(HelperClient::decode(R"({"controlPort":70000})").controlPort, 0);
  // A daemon that predates the block says nothing about it: not blocking.
  EXPECT_FALSE(HelperClient::decode(R"({"ok":true,"running":false})").blocking);
}

TEST(HelperClientTest, AnswerLineLimit) {
  // {"error":"xxx..."} padded to exactly the limit, then one byte more.
  const std::string head = R"({"error":")";
  const std::string tail = R"("})";
  // The frame around the x's takes 12 characters, 10 in head and 2 in tail, so the error text is
  // the limit less 12.
  const std::string exact =
      head + std::string(SocketTransport::kMaxAnswerLine - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), SocketTransport::kMaxAnswerLine);
  {
    Peer peer;
    // The line feed does not count towards the limit: limit plus one bytes travel here and the
    // answer is still accepted.
    peer.answer(exact + "\n");
    EXPECT_EQ(clientFor(peer.path()).send({{"op", "status"}}).error.size(),
              exact.size() - head.size() - tail.size());
  }
  {
    Peer peer;
    // A space after the closing brace is still valid JSON, so length alone can be the reason for
    // the refusal.
    peer.answer(exact + " \n");
    EXPECT_EQ(failureOf([&] {
                (void)clientFor(peer.path()).send({{"op", "status"}});
              }),
              "helper socket: reply too long");
  }
}

TEST(HelperClientTest, EveryFailureHasItsText) {
  struct Case {
    const char* name;
    std::string answer;  // empty: close without answering
    std::string expected;
  };
  // "[1,2]" parses but is not an object, which sets it apart from text that does not parse at all.
  // The carriage return is harmless because JSON counts it as white space.
  const Case cases[] = {
      {"array", "[1,2]\n", "helper socket: unreadable reply"},
      {"closed", "", "helper socket: helper closed the connection"},
      {"carriage return stays in the line", "{\"ok\":true}\r\n", "<no failure>"},
  };
  for (const Case& c : cases) {
    Peer peer;
    if (c.answer.empty()) {
      peer.serve([](int) {});
    } else {
      peer.answer(c.answer);
    }
    EXPECT_EQ(failureOf([&] {
                (void)clientFor(peer.path()).send({{"op", "status"}});
              }),
              c.expected)
        << c.name;
  }
  {
    Peer peer;
    peer.answer("not json\n");
    const std::string text = failureOf([&] {
      (void)clientFor(peer.path()).send({{"op", "status"}});
    });
    // Just a part is compared, because the rest of the message is the JSON parser's own wording.
    EXPECT_NE(text.find("parse error"), std::string::npos) << text;
  }
}

TEST(HelperClientTest, MissingSocketAndNoListener) {
  EXPECT_EQ(failureOf([&] {
              (void)clientFor("/tmp/karvo-no-such-dir/helper.sock").send({{"op", "status"}});
            }),
            "the KARVO helper is not installed");
  try {
    (void)clientFor("/tmp/karvo-no-such-dir/helper.sock").send({{"op", "status"}});
  } catch (const HelperError& e) {
    // The kind lets a caller recognise a missing helper without comparing the message text.
    EXPECT_EQ(e.kind(), HelperError::Kind::notInstalled);
  }
  // Closing a socket does not remove its file, so connect() is refused instead of finding nothing.
  // That has to read differently from a helper that is not installed.
  Peer peer;
  peer.closeListener();  // the file stays, nobody listens
  EXPECT_EQ(failureOf([&] {
              (void)clientFor(peer.path()).send({{"op", "status"}});
            }),
            "helper socket: connect: Connection refused");
  // A file at a path longer than the address can carry.
  const std::string longDir = "/tmp/karvo-long-" + std::string(100, 'p');
  // The path comes to 16 + 100 + 12 = 128 characters, more than the 108 bytes of sun_path on
  // Linux. The file really exists, so its absence cannot be what the client reports.
  std::filesystem::create_directories(longDir);
  const std::string longPath = longDir + "/helper.sock";
  { std::ofstream(longPath) << ""; }
  EXPECT_EQ(failureOf([&] {
              (void)clientFor(longPath).send({{"op", "status"}});
            }),
            "helper socket: socket path too long");
  std::filesystem::remove_all(longDir);
}

TEST(HelperClientTest, UserOutsideTheSocketGroupIsToldWhatToDo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Peer peer;
  // mkdtemp creates the folder with mode 0700, which would already stop another user there.
  // Opening it to 0755 leaves the socket's own mode as the one thing that refuses the connection.
  const std::string dir = std::filesystem::path(peer.path()).parent_path();
  ::chmod(dir.c_str(), 0755);
  ::chmod(peer.path().c_str(), 0660);  // root's group only
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  // Privileges are dropped in a child because the step cannot be undone and the parent still needs
  // root. The child leaves through _exit, so it does not run the Peer destructor and delete the
  // folder the parent is using.
  if (child == 0) {
    std::string text;
    // The order matters: once setuid has given root away, the process may no longer change its
    // groups. Leftover groups could still grant access to the socket.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
      text = "cannot drop privileges";
    } else {
      text = failureOf([&] { (void)clientFor(peer.path()).send({{"op", "status"}}); });
    }
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  // The parent's copy of the write end is closed before this point; otherwise read() would never
  // report the end of the pipe and the loop below would hang.
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(text,
            "helper socket: connect: Permission denied (only members of the group \"root\" "
            "may use " +
                peer.path() + "; add your user to that group and log in again)");
}

TEST(HelperClientTest, SubSecondTimeoutStillLimitsTheRead) {
  Peer peer;
  // The peer stays silent for 1500 ms, while the client may wait 300 ms. The bound of 1200 ms lies
  // between the two, so a client released just by the peer hanging up fails the test. Cut to whole
  // seconds, 300 ms would be 0, which as a socket time limit means no limit.
  peer.serve([](int) { std::this_thread::sleep_for(1500ms); });
  const auto t0 = std::chrono::steady_clock::now();
  const std::string text = failureOf([&] {
    (void)clientFor(peer.path(), 300ms).send({{"op", "status"}});
  });
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(text.rfind("helper socket: read: ", 0), 0u) << text;
  EXPECT_LT(took, 1200ms);
}

TEST(HelperClientTest, TrickledAnswerMeetsOneDeadlineForTheWholeExchange) {
  // A byte every 100 ms keeps any per-read limit from ever running out; the exchange still ends
  // at its one deadline.
  Peer peer;
  peer.serve([](int c) {
    // With its line feed the line has 54 bytes, so at 100 ms apiece it needs over five seconds. A
    // client with a limit of 500 ms for the whole exchange sees about five of them.
    const std::string line = R"({"ok":true,"running":false,"build":"trickled answer"})" "\n";
    for (char byte : line) {
      // Once the client has given up, this send fails and the script returns, so the Peer
      // destructor does not wait for the rest of the line.
      if (::send(c, &byte, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  const std::string text = failureOf([&] {
    (void)clientFor(peer.path(), 500ms).send({{"op", "status"}});
  });
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(text, "helper socket: read: timed out");
  EXPECT_LT(took, 1500ms);
}

TEST(HelperClientTest, ClosedPeerGivesAWriteErrorNotSigpipe) {
  Peer peer;
  peer.serve([](int c) { ::shutdown(c, SHUT_RDWR); });
  // Far more than the socket buffers hold, so the write meets the closed end.
  const std::string big(8 * 1024 * 1024, 'x');
  const std::string text = failureOf([&] {
    (void)clientFor(peer.path()).send({{"op", "status"}, {"pad", big}});
  });
  // Still alive here; the text is one of the client's own.
  EXPECT_EQ(text.rfind("helper socket: ", 0), 0u) << text;
}

TEST(HelperClientTest, CancellationEndsABlockedExchangeAtOnce) {
  Peer peer;
  // The peer would hang up after 2 s and the client's own limit is 10 s, so ending within 1500 ms
  // can only come from the cancellation at 200 ms.
  peer.serve([](int) { std::this_thread::sleep_for(2s); });
  Cancellation cancellation;
  std::thread canceller([&] {
    // The pause gives the exchange time to connect and block, so that the cancellation meets a
    // wait already in progress.
    std::this_thread::sleep_for(200ms);
    cancellation.cancel();
  });
  const auto t0 = std::chrono::steady_clock::now();
  const std::string text = failureOf([&] {
    (void)clientFor(peer.path(), 10s, &cancellation).send({{"op", "status"}});
  });
  // Joined before any check: the thread refers to the cancellation, and destroying a thread that
  // is still joinable would end the process.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_EQ(text.rfind("helper socket: ", 0), 0u) << text;
}

}  // namespace
}  // namespace karvo::engine
