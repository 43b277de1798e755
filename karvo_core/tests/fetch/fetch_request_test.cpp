// Catalog requests: the address-embedding mirror is addressed by its embedded IPv4 address while
// the name stays the TLS peer name and Host; the shared fetch budget.
#include "manifest/fetch_request.h"

#include <gtest/gtest.h>

#include <QCoroTimer>
#include <QSslConfiguration>
#include <QTimer>

#include "catalog_server_process.h"
#include "manifest/fetch_deadline.h"

namespace karvo {
namespace {

using namespace std::chrono_literals;

TEST(CatalogRequest, AnEmbeddingNameIsReachedAtItsAddress) {
  testing::ensureEventLoop();
  const QNetworkRequest request = catalogRequest(
      QUrl("https://127-0-0-1.mirror.karvo.test:8444/app/abcdefgh"), "mirror.karvo.test");
  EXPECT_EQ(request.url(), QUrl("https://127.0.0.1:8444/app/abcdefgh"));
  EXPECT_EQ(request.peerVerifyName(), "127-0-0-1.mirror.karvo.test");
  EXPECT_EQ(request.rawHeader("Host"), "127-0-0-1.mirror.karvo.test:8444");
  EXPECT_EQ(request.attribute(QNetworkRequest::RedirectPolicyAttribute).toInt(),
            QNetworkRequest::ManualRedirectPolicy);

  // Without an explicit port the Host header carries none.
  EXPECT_EQ(
      catalogRequest(QUrl("https://cdn.10-1-2-3.mirror.karvo.test/app/x"), "mirror.karvo.test")
          .rawHeader("Host"),
      "cdn.10-1-2-3.mirror.karvo.test");
}

TEST(CatalogRequest, OrdinaryNamesAreLeftToTheResolver) {
  const char* urls[] = {
      "https://localhost:8443/app/abcdefgh",
      "https://300-1-1-1.mirror.karvo.test/app/abcdefgh",  // not an IPv4 address
      "https://127-0-0-1.mirror.karvo.example/app/abcdefgh",
  };
  for (const char* url : urls) {
    const QNetworkRequest request = catalogRequest(QUrl(url), "mirror.karvo.test");
    EXPECT_EQ(request.url(), QUrl(url)) << url;
    EXPECT_TRUE(request.peerVerifyName().isEmpty()) << url;
    EXPECT_FALSE(request.hasRawHeader("Host")) << url;
  }
}

TEST(CatalogRequest, TestBuildsAlsoTrustTheDevelopmentCa) {
  // The development settings name testing/keys/ca.pem; the system CAs stay trusted beside it.
  ASSERT_FALSE(extraCatalogCas().isEmpty());
  const QSslConfiguration tls =
      catalogRequest(QUrl("https://localhost/app/abcdefgh"), "mirror.karvo.test")
          .sslConfiguration();
  const auto cas = tls.caCertificates();
  EXPECT_TRUE(cas.contains(extraCatalogCas().front()));
  EXPECT_GE(cas.size(), QSslConfiguration::defaultConfiguration().caCertificates().size());
}

QCoro::Task<int> after(std::chrono::milliseconds delay, int value) {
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
    EXPECT_EQ(boundOutcome(deadline, after(5s, 1)),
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
}

}  // namespace
}  // namespace karvo
