// Outside requests: the address-embedding mirror is addressed by its embedded IPv4 address while
// the name stays the TLS peer name and Host; the shared fetch budget.
#include "net/https_target.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoroTimer>
#include <QElapsedTimer>
#include <QTimer>

#include "catalog_server_process.h"
#include "manifest/fetch_deadline.h"

namespace karvo {
namespace {

using namespace std::chrono_literals;

TEST(HttpsTarget, AnEmbeddingNameIsReachedAtItsAddress) {
  const HttpsTarget target = httpsTarget(
      QUrl("https://127-0-0-1.mirror.karvo.test:8444/app/abcdefgh"), "mirror.karvo.test");
  EXPECT_EQ(target.connectHost, "127.0.0.1");
  EXPECT_EQ(target.port, 8444);
  EXPECT_EQ(target.peerName, "127-0-0-1.mirror.karvo.test");
  EXPECT_EQ(target.hostHeader, "127-0-0-1.mirror.karvo.test:8444");

  // Without an explicit port the Host header carries none.
  const HttpsTarget noPort =
      httpsTarget(QUrl("https://cdn.10-1-2-3.mirror.karvo.test/app/x"), "mirror.karvo.test");
  EXPECT_EQ(noPort.connectHost, "10.1.2.3");
  EXPECT_EQ(noPort.port, 443);
  EXPECT_EQ(noPort.hostHeader, "cdn.10-1-2-3.mirror.karvo.test");
}

TEST(HttpsTarget, OrdinaryNamesAreLeftToTheResolver) {
  const char* urls[] = {
      "https://localhost:8443/app/abcdefgh",
      "https://300-1-1-1.mirror.karvo.test/app/abcdefgh",  // not an IPv4 address
      "https://127-0-0-1.mirror.karvo.example/app/abcdefgh",
  };
  for (const char* url : urls) {
    const HttpsTarget target = httpsTarget(QUrl(url), "mirror.karvo.test");
    EXPECT_EQ(target.connectHost, QUrl(url).host()) << url;
    EXPECT_EQ(target.peerName, QUrl(url).host()) << url;
  }
  // An IPv6 literal is bracketed in Host; an international name travels in its ACE form.
  EXPECT_EQ(httpsTarget(QUrl("https://[::1]:8443/x"), "mirror.karvo.test").hostHeader,
            "[::1]:8443");
  EXPECT_EQ(httpsTarget(QUrl("https://b\u00FCcher.example/x"), "").peerName,
            "xn--bcher-kva.example");
}

TEST(HttpsTarget, TestBuildsAlsoTrustTheDevelopmentCa) {
  // The development settings name testing/keys/ca.pem.
  ASSERT_FALSE(extraTrustedCas().isEmpty());
  EXPECT_EQ(extraTrustedCas().front().subjectInfo(QSslCertificate::CommonName).value(0),
            "KARVO Development CA");
}

// Delayed steps still running. A step that lost its race runs on detached; one still waiting
// when the program exits is a suspended coroutine the leak checker reports, so a test waits out
// the steps it abandoned.
int runningSteps = 0;

void waitOutAbandonedSteps() {
  QElapsedTimer clock;
  clock.start();
  while (runningSteps > 0 && clock.elapsed() < 5000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
}

QCoro::Task<int> after(std::chrono::milliseconds delay, int value) {
  struct Running {
    Running() { ++runningSteps; }
    ~Running() { --runningSteps; }
  } running;
  QTimer timer;
  timer.setSingleShot(true);
  timer.start(delay);
  co_await timer;
  co_return value;
}

QCoro::Task<int> failingAfter(std::chrono::milliseconds delay) {
  co_await after(delay, 0);
  throw std::runtime_error("step failed");
}

// How a bound step ended, as text. (QCoro::waitFor never returns for a task that throws.)
QCoro::Task<std::string> outcome(QCoro::Task<int> task) {
  try {
    co_return "value " + std::to_string(co_await std::move(task));
  } catch (const FetchTimeout& e) {
    co_return "FetchTimeout: " + e.message();
  } catch (const std::exception& e) {
    co_return std::string("error: ") + e.what();
  }
}

std::string boundOutcome(FetchDeadline& deadline, QCoro::Task<int> step) {
  return QCoro::waitFor(outcome(deadline.bound(std::move(step))));
}

TEST(FetchDeadline, BoundsStepsByTheSharedBudget) {
  testing::ensureEventLoop();
  {
    FetchDeadline deadline(2s);
    EXPECT_EQ(boundOutcome(deadline, after(10ms, 7)), "value 7");
    EXPECT_EQ(boundOutcome(deadline, failingAfter(10ms)), "error: step failed");
    EXPECT_FALSE(deadline.expired());
  }
  {
    FetchDeadline deadline(100ms);
    EXPECT_EQ(boundOutcome(deadline, after(1s, 1)),
              "FetchTimeout: the catalog fetch ran out of its budget");
    EXPECT_TRUE(deadline.expired());
    // A step bound after expiry fails at once, even one that would finish immediately.
    EXPECT_EQ(boundOutcome(deadline, after(0ms, 1)),
              "FetchTimeout: the catalog fetch ran out of its budget");
  }
  {
    FetchDeadline deadline(50ms);
    deadline.cancel();
    EXPECT_EQ(boundOutcome(deadline, after(200ms, 3)), "value 3");
    EXPECT_FALSE(deadline.expired());
  }
  waitOutAbandonedSteps();
  EXPECT_EQ(runningSteps, 0);
}

}  // namespace
}  // namespace karvo
