// karvoctl update check and download against the catalog test server: the same code as the app,
// reached from the command line.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include "update_test_support.h"

namespace karvo {
namespace {

// Runs the built program and returns its standard output as JSON. A program that cannot start or
// takes over 60 seconds throws, and so does output that is not valid JSON. The exit code is stored
// before parsing.
nlohmann::json karvoctl(const QStringList& arguments, int* status) {
  QProcess process;
  process.start(QStringLiteral(KARVO_BINARY_DIR "/karvoctl/karvoctl"), arguments);
  if (!process.waitForFinished(60'000)) throw std::runtime_error("karvoctl did not finish");
  *status = process.exitCode();
  return nlohmann::json::parse(process.readAllStandardOutput().toStdString());
}

// karvoctl blocks this thread until the process ends, so the test server has to answer without
// this thread's event loop.
TEST(KarvoctlUpdate, ChecksAndDownloadsOverTheAppsCode) {
  testing::ensureEventLoop();
  testing::ReleaseServer server;
  const QString origin = QString::fromStdString(server.origin());
  QTemporaryDir temp;
  int status = -1;

  auto offered =
      karvoctl({"update", "check", "--document", origin + "/release/doc/good", "--json"}, &status);
  EXPECT_EQ(status, 0);
  // A missing member would read as null from this non-const object, so the comparison fails
  // instead of throwing.
  EXPECT_EQ(offered["offered"], true);
  EXPECT_EQ(offered["release"]["build"], 2028);

  // For each refused document, check reports that nothing is offered, and download must end with
  // status 1.
  for (const char* refused : {"wrong-key", "wrong-kid", "wrong-platform"}) {
    auto none = karvoctl(
        {"update", "check", "--document", origin + "/release/doc/" + refused, "--json"}, &status);
    EXPECT_EQ(none["offered"], false) << refused;
    // Nothing offered, nothing fetched: the download never starts, not even its folder.
    const QString folder = temp.path() + "/refused-" + refused;
    auto notFetched = karvoctl({"update", "download", "--document",
                                origin + "/release/doc/" + refused, "--folder", folder, "--json"},
                               &status);
    EXPECT_EQ(status, 1) << refused;
    EXPECT_FALSE(notFetched.contains("file")) << refused;
    EXPECT_FALSE(QFileInfo::exists(folder)) << refused;
  }

  // The test does not create the folder u itself; the download has to do that.
  auto downloaded = karvoctl({"update", "download", "--document", origin + "/release/doc/good",
                              "--folder", temp.path() + "/u", "--json"},
                             &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(downloaded["file"], (temp.path() + "/u/karvo-1.4.0-linux-x86_64.tar.gz").toStdString());

  // Uses the same folder, which by now holds the good archive. Status 1 is also what a refused
  // document gives, so the integrity member is what sets this failure apart.
  auto rejected =
      karvoctl({"update", "download", "--document", origin + "/release/doc/digest-mismatch",
                "--folder", temp.path() + "/u", "--json"},
               &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(rejected["integrity"], true);
}

}  // namespace
}  // namespace karvo
