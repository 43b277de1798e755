// The release download against the catalog test server: reuse without a request, the next address
// after a failure, the integrity refusals, the inactivity limit, and the update folder's hygiene.
#include "update/release_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoro/QCoroTask>
#include <QTemporaryDir>
#include <fstream>

#include "async/blocking_wait.h"
#include "update/release_document.h"
#include "update_test_support.h"

namespace karvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One server process serves the whole suite, while the temporary folder and the counting transport
// are new for each test. Request counts therefore start at 0 and no file carries over from one
// test to the next.
class ReleaseDownload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::ensureEventLoop();
    server = new testing::ReleaseServer();
  }
  static void TearDownTestSuite() {
    // The server is held by a plain static pointer, so this delete is what runs its destructor and
    // stops the process.
    delete server;
    server = nullptr;
  }

  // The platform release that a scenario's document offers.
  PlatformRelease releaseOf(const std::string& scenario) {
    const auto body = fetchText(server->origin() + "/release/doc/" + scenario);
    const auto info = verifyReleaseDocument(ReleaseJson::parse(body), pinnedUpdateKeys());
    // Throws instead of using ASSERT_TRUE, because the fatal gtest assertions work only in
    // functions that return void.
    if (!info || !info->platforms.count("linux-x86_64")) throw std::runtime_error("no release");
    return info->platforms.at("linux-x86_64");
  }

  // Uses a client of its own, so fetching a scenario's document does not add to
  // transport.requests.
  static std::string fetchText(const std::string& url) {
    HttpsClient client;
    HttpsRequest request;
    request.url = QUrl(QString::fromStdString(url));
    return blockingWait(client.get(request)).body;
  }

  fs::path download(const PlatformRelease& release, std::chrono::milliseconds idle = 10s) {
    return blockingWait(downloadRelease(release, folder, &transport, {}, idle));
  }

  // Only ReleaseDownloadException is caught. Another exception type, or a download that succeeds,
  // leaves this helper as an exception and fails the test.
  ReleaseDownloadException downloadFailure(const PlatformRelease& release,
                                           std::chrono::milliseconds idle = 10s) {
    try {
      (void)download(release, idle);
    } catch (const ReleaseDownloadException& e) {
      return e;
    }
    throw std::runtime_error("the download did not fail");
  }

  // Iterating a missing folder throws, so a test that expects an empty list also requires the
  // folder to exist. The iteration order is unspecified, which is harmless while the tests expect
  // at most one name.
  [[nodiscard]] std::vector<std::string> folderEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  static inline testing::ReleaseServer* server = nullptr;
  QTemporaryDir temp;
  // Must stay declared after temp, whose path it uses. The subfolder is not created here: a test
  // either lets the download create it or puts something in its place first.
  fs::path folder = fs::path(temp.path().toStdString()) / "karvo-update";
  testing::CountingTransport transport;
};

TEST_F(ReleaseDownload, FetchesChecksAndReusesTheFile) {
  const PlatformRelease release = releaseOf("good");
  std::vector<std::pair<long long, long long>> progress;
  const fs::path file = blockingWait(downloadRelease(
      release, folder, &transport, [&](long long r, long long t) { progress.emplace_back(r, t); }));
  EXPECT_EQ(file, folder / "karvo-1.4.0-linux-x86_64.tar.gz");
  EXPECT_TRUE(releaseFileMatches(file, release));
  ASSERT_FALSE(progress.empty());
  // The last report must have received equal to total, both being the size named in the release.
  EXPECT_EQ(progress.back(), std::make_pair(release.size, release.size));
  struct stat st {};
  // lstat does not follow a link, so the mode is that of the folder itself. The mask 07777 drops
  // the file type but keeps the special bits, so a match means exactly owner-only access.
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Compares with the count so far, since the first download already made requests.
  const int before = transport.requests;
  EXPECT_EQ(download(release), file);
  EXPECT_EQ(transport.requests, before) << "a matching file needs no request";
}

TEST_F(ReleaseDownload, MovesOnFromA404ToTheNextAddress) {
  const PlatformRelease release = releaseOf("mirror-404");
  ASSERT_EQ(release.urls.size(), 2u);
  EXPECT_TRUE(releaseFileMatches(download(release), release));
  // One request got the 404 and one got the file; a failed address is not tried again.
  EXPECT_EQ(transport.requests, 2);
}

TEST_F(ReleaseDownload, RefusesWhatDoesNotMatchAndKeepsNothingOfIt) {
  const struct {
    const char* scenario;
    std::string failure;
    bool integrity;
  } cases[] = {
      {"body-larger", "ReleaseDownloadException: body larger than the release", true},
      {"digest-mismatch", "ReleaseDownloadException: size or sha256 mismatch", true},
      {"size-too-large", "ReleaseDownloadException: size or sha256 mismatch", true},
  };
  for (const auto& c : cases) {
    const PlatformRelease release = releaseOf(c.scenario);
    const auto e = downloadFailure(release);
    // Each failure is reported as the address, a colon and the error text.
    EXPECT_EQ(e.message(), release.urls.front() + ": " + c.failure) << c.scenario;
    EXPECT_EQ(e.integrity(), c.integrity) << c.scenario;
    // The folder is shared by the three cases, so checking after each one shows that neither a
    // partial nor a finished file stayed behind.
    EXPECT_TRUE(folderEntries().empty()) << c.scenario;
  }
}

TEST_F(ReleaseDownload, AStalledBodyEndsByTheInactivityLimit) {
  const PlatformRelease release = releaseOf("stalled");
  const auto started = std::chrono::steady_clock::now();
  const auto e = downloadFailure(release, 1500ms);
  // Half the file arrives at once, then nothing: the inactivity limit ends it, not a total limit.
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the limit was not cut short. The upper bound of 5 s lies below the
  // helper's default of 10 s, so the 1500 ms passed in must be what ended the wait.
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 5s);
  // A stall is a transport failure and says nothing about the content, so it does not count as an
  // integrity refusal.
  EXPECT_FALSE(e.integrity());
  EXPECT_EQ(e.message(),
            release.urls.front() + ": ReleaseTransportError: the server sent nothing for 1500 ms");
  EXPECT_TRUE(folderEntries().empty());
}

TEST_F(ReleaseDownload, EveryFailedAddressIsListed) {
  PlatformRelease release = releaseOf("digest-mismatch");
  // Put in front so that it is tried first; the message lists the failures in the order of the
  // addresses, joined by "; ".
  release.urls.insert(release.urls.begin(), server->origin() + "/release/missing/a.tar.gz");
  const auto e = downloadFailure(release);
  EXPECT_EQ(e.message(), release.urls[0] + ": ReleaseDownloadException: HTTP 404; " +
                             release.urls[1] +
                             ": ReleaseDownloadException: size or sha256 mismatch");
  // One integrity refusal marks the whole failure, even though the other address only answered
  // 404.
  EXPECT_TRUE(e.integrity());
}

TEST_F(ReleaseDownload, StaleEntriesGoWithoutFollowingLinks) {
  const fs::path outside = fs::path(temp.path().toStdString()) / "outside";
  fs::create_directories(outside / "kept");
  std::ofstream(outside / "kept" / "user-file") << "mine";
  // Creates the folder ahead of the download so that stale entries can be placed in it.
  preparePrivateFolder(folder);
  std::ofstream(folder / "karvo-1.3.0-linux-x86_64.tar.gz") << "old release";
  std::ofstream(folder / "karvo-1.4.0-linux-x86_64.tar.gz.part") << "stale part";
  // The link points to a directory with a user's file in it. Cleaning must remove the link itself;
  // descending through it would delete user-file, which the last check looks for.
  fs::create_directory_symlink(outside / "kept", folder / "planted-link");
  fs::create_directories(folder / "old-folder" / "deep");

  const PlatformRelease release = releaseOf("good");
  (void)download(release);
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"karvo-1.4.0-linux-x86_64.tar.gz"});
  EXPECT_TRUE(fs::exists(outside / "kept" / "user-file"));
}

TEST_F(ReleaseDownload, APlantedLinkAsTheFolderIsRefused) {
  const fs::path elsewhere = fs::path(temp.path().toStdString()) / "elsewhere";
  fs::create_directories(elsewhere);
  // The update folder itself is now a link to a directory. The refusal has to come before any
  // request and before anything is written, hence the count of 0 and the empty target. The message
  // carries no address because no address was tried.
  fs::create_directory_symlink(elsewhere, folder);
  const auto e = downloadFailure(releaseOf("good"));
  EXPECT_EQ(e.message(), "the update folder is not a private directory");
  EXPECT_EQ(transport.requests, 0);
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// The name is percent-decoded and then cleaned: "app%201.2.dmg" becomes "app 1.2.dmg" and loses
// its space. An empty segment, a leading dot or "%2E%2E", which decodes to "..", gives the
// fallback name.
TEST(ReleaseFileName, TakesTheCleanedLastSegment) {
  const struct {
    const char* url;
    const char* name;
  } cases[] = {
      {"https://dl.karvo.test/r/karvo-1.4.0-linux-x86_64.tar.gz",
       "karvo-1.4.0-linux-x86_64.tar.gz"},
      {"https://dl.karvo.test/r/app%201.2.dmg", "app1.2.dmg"},
      {"https://dl.karvo.test/r/", "KARVO-update"},
      {"https://dl.karvo.test", "KARVO-update"},
      {"https://dl.karvo.test/.hidden.dmg", "KARVO-update"},
      {"https://dl.karvo.test/%2E%2E", "KARVO-update"},
  };
  for (const auto& c : cases) {
    PlatformRelease release;
    release.urls = {c.url};
    EXPECT_EQ(releaseFileName(release), c.name) << c.url;
  }
}

}  // namespace
}  // namespace karvo
