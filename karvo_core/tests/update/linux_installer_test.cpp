// The Linux installer on bundles made by packaging/make-bundle in temporary folders: the swap and
// relaunch end to end, the refusals that leave the installed bundle byte-for-byte unchanged, the
// rollback when the second rename fails, and the opened-manually path.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "update/linux_update_installer.h"
#include "update/release_download.h"
#include "update_test_support.h"

namespace karvo {
namespace {

namespace fs = std::filesystem;

const std::string kProbe = KARVO_BINARY_DIR "/karvo_core/update-probe";
const std::string kReleaseKey = KARVO_SOURCE_DIR "/testing/keys/release-signing.pem";

struct Bundle {
  fs::path folder;   // .../karvo
  fs::path archive;  // .../karvo-VERSION-linux-x86_64.tar.gz
  PlatformRelease release;
};

std::string run(const std::string& program, const QStringList& arguments) {
  QProcess process;
  process.start(QString::fromStdString(program), arguments);
  if (!process.waitForFinished(60'000) || process.exitCode() != 0) {
    throw std::runtime_error(program + " failed: " + process.readAllStandardError().toStdString());
  }
  return process.readAllStandardOutput().toStdString();
}

std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

PlatformRelease releaseFor(const fs::path& archive, long long build) {
  PlatformRelease release;
  release.version = "1.4.0";
  release.build = build;
  const std::string bytes = fileBytes(archive);
  release.size = static_cast<long long>(bytes.size());
  release.sha256 =
      QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256)
          .toHex()
          .toStdString();
  release.urls = {"https://dl.karvo.test/" + archive.filename().string()};
  return release;
}

Bundle makeBundle(const fs::path& out, long long build, const std::string& key = kReleaseKey) {
  fs::create_directories(out);
  std::istringstream line(
      run(KARVO_SOURCE_DIR "/packaging/make-bundle",
          {"--app", QString::fromStdString(kProbe), "--build", QString::number(build), "--version",
           "1.4.0", "--key", QString::fromStdString(key), "--out",
           QString::fromStdString(out.string())}));
  std::string archive;
  line >> archive;
  return {out / "karvo", archive, releaseFor(archive, build)};
}

// Re-packs a (modified) bundle folder into its archive and announces it as `build`.
void repack(Bundle& bundle, long long build) {
  run("tar", {"-C", QString::fromStdString(bundle.folder.parent_path().string()), "-czf",
              QString::fromStdString(bundle.archive.string()), "karvo"});
  bundle.release = releaseFor(bundle.archive, build);
}

// Every entry's path, type, mode and content (or link target), for byte-for-byte comparison.
std::string treeDigest(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string value = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) value += fileBytes(it->path());
    if (S_ISLNK(st.st_mode)) value += fs::read_symlink(it->path()).string();
    entries[fs::relative(it->path(), root).string()] = value;
  }
  std::string digest;
  for (const auto& [path, value] : entries) {
    digest += path + '\0' +
              QCryptographicHash::hash(QByteArray::fromStdString(value), QCryptographicHash::Sha256)
                  .toHex()
                  .toStdString() +
              '\n';
  }
  return digest;
}

// Pids of the processes running the executable at `exe`.
std::vector<pid_t> processesRunning(const fs::path& exe) {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    if (fs::read_symlink(entry.path() / "exe", error) == exe) pids.push_back(std::stoi(name));
  }
  return pids;
}

// Tools whose relaunch is recorded, not done, and whose renames can be made to fail.
class ScriptedTools : public LinuxInstallTools {
 public:
  bool exchangeSupported = true;
  int failRenameNumber = 0;  // 1-based; 0 = none fails
  int renames = 0;
  // The installer owns the tools and drops them when it ends; the test keeps the count.
  std::shared_ptr<int> relaunches = std::make_shared<int>(0);

  std::error_code exchange(const fs::path& a, const fs::path& b) override {
    if (!exchangeSupported) return std::make_error_code(std::errc::not_supported);
    return LinuxInstallTools::exchange(a, b);
  }
  std::error_code rename(const fs::path& from, const fs::path& to) override {
    if (++renames == failRenameNumber) return std::make_error_code(std::errc::io_error);
    return LinuxInstallTools::rename(from, to);
  }
  std::string relaunchAfter(pid_t, const fs::path&) override {
    ++*relaunches;
    return {};
  }
};

class LinuxInstaller : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensureEventLoop();
    installed = makeBundle(root / "inst", 2027);
    fs::remove(installed.archive);
    good = makeBundle(root / "rel", 2028);
  }

  InstallResult installWith(std::unique_ptr<InstallTools> tools, const Bundle& bundle) {
    LinuxUpdateInstaller installer(installed.folder, std::move(tools));
    return installer.install(bundle.archive, bundle.release);
  }

  // Runs the installed app once; the build it reports, or -1.
  long long installedBuildReported() {
    QProcess process;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("KARVO_PROBE_ONCE", "1");
    env.insert("KARVO_PROBE_REPORT", QString::fromStdString((root / "once").string()));
    process.setProcessEnvironment(env);
    process.start(QString::fromStdString((installed.folder / "bin" / "KARVO").string()), {});
    if (!process.waitForFinished(30'000) || process.exitCode() != 0) return -1;
    std::istringstream report(fileBytes(root / "once"));
    long long pid = 0, build = -1;
    report >> pid >> build;
    return build;
  }

  QTemporaryDir temp;
  fs::path root = temp.path().toStdString();
  Bundle installed;
  Bundle good;
};

TEST_F(LinuxInstaller, SwapsInTheReleaseAndRelaunchesItOnce) {
  const fs::path report = root / "report";
  const fs::path exe = installed.folder / "bin" / "KARVO";
  QProcess old;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("KARVO_PROBE_REPORT", QString::fromStdString(report.string()));
  old.setProcessEnvironment(env);
  old.start(QString::fromStdString(exe.string()),
            {"install", QString::fromStdString(good.archive.string()), "2028",
             QString::number(good.release.size), QString::fromStdString(good.release.sha256)});
  ASSERT_TRUE(old.waitForFinished(60'000));
  EXPECT_EQ(old.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(old.exitCode(), 0) << old.readAllStandardError().toStdString();
  EXPECT_EQ(old.readAllStandardOutput().toStdString(), "started \n");

  QDeadlineTimer deadline(30'000);
  while (fileBytes(report).empty() && !deadline.hasExpired()) {
    QThread::msleep(50);  // the relaunched app is no child of ours: poll its report
  }
  std::istringstream line(fileBytes(report));
  pid_t pid = 0;
  std::string build, reportedExe;
  line >> pid >> build >> reportedExe;
  ASSERT_GT(pid, 0) << "the new app never reported";
  EXPECT_EQ(build, "2028");
  EXPECT_EQ(reportedExe, exe.string());
  EXPECT_EQ(processesRunning(exe), std::vector<pid_t>{pid});
  ::kill(pid, SIGTERM);

  EXPECT_EQ(bundleBuild(installed.folder), 2028);
  EXPECT_TRUE(bundleProblem(installed.folder, pinnedBundleIdentity()).empty());
  EXPECT_FALSE(fs::exists(root / "inst" / ".karvo-update"));
  EXPECT_FALSE(fs::exists(root / "inst" / ".karvo-previous"));
}

TEST_F(LinuxInstaller, RefusesAnythingButTheSignedBuildAndLeavesTheBundleAlone) {
  const std::string before = treeDigest(root / "inst");
  run("openssl", {"genpkey", "-algorithm", "ED25519", "-out",
                  QString::fromStdString((root / "other.pem").string())});
  const struct {
    const char* name;
    std::function<Bundle()> make;
  } cases[] = {
      {"unlisted file",
       [&] {
         Bundle b = makeBundle(root / "unlisted", 2028);
         std::ofstream(b.folder / "lib" / "extra.so") << "x";
         repack(b, 2028);
         return b;
       }},
      {"edited file",
       [&] {
         Bundle b = makeBundle(root / "edited", 2028);
         std::ofstream(b.folder / "bin" / "KARVO", std::ios::app) << "x";
         repack(b, 2028);
         return b;
       }},
      {"other key",
       [&] { return makeBundle(root / "other", 2028, (root / "other.pem").string()); }},
      {"other build than announced",
       [&] {
         Bundle b = makeBundle(root / "build", 2029);
         b.release.build = 2028;
         return b;
       }},
      {"world-writable entry",
       [&] {
         Bundle b = makeBundle(root / "mode", 2028);
         fs::permissions(b.folder / "lib", fs::perms::all);
         repack(b, 2028);
         return b;
       }},
  };
  for (const auto& c : cases) {
    const Bundle bundle = c.make();
    auto tools = std::make_unique<ScriptedTools>();
    const std::shared_ptr<int> relaunches = tools->relaunches;
    const InstallResult result = installWith(std::move(tools), bundle);
    EXPECT_EQ(result.outcome, InstallOutcome::failed) << c.name;
    EXPECT_EQ(result.message, "not the signed build") << c.name;
    EXPECT_EQ(*relaunches, 0) << c.name;
    EXPECT_EQ(treeDigest(root / "inst"), before) << c.name;
  }
}

TEST_F(LinuxInstaller, AFileChangedAfterDownloadIsRefused) {
  std::ofstream(good.archive, std::ios::app) << "x";
  const InstallResult result = installWith(std::make_unique<ScriptedTools>(), good);
  EXPECT_EQ(result.outcome, InstallOutcome::failed);
  EXPECT_EQ(result.message, "dmg changed");
  EXPECT_EQ(bundleBuild(installed.folder), 2027);
}

TEST_F(LinuxInstaller, AFailedSecondRenameLeavesTheOldBundleRunnable) {
  const std::string before = treeDigest(installed.folder);
  auto tools = std::make_unique<ScriptedTools>();
  tools->exchangeSupported = false;
  tools->failRenameNumber = 2;
  const InstallResult result = installWith(std::move(tools), good);
  EXPECT_EQ(result.outcome, InstallOutcome::failed);
  EXPECT_EQ(result.message, std::make_error_code(std::errc::io_error).message());
  EXPECT_EQ(treeDigest(installed.folder), before);
  EXPECT_EQ(installedBuildReported(), 2027);
  EXPECT_FALSE(fs::exists(root / "inst" / ".karvo-update"));
  EXPECT_FALSE(fs::exists(root / "inst" / ".karvo-previous"));
}

TEST_F(LinuxInstaller, SwapsByTwoRenamesWhereExchangeIsMissing) {
  auto tools = std::make_unique<ScriptedTools>();
  tools->exchangeSupported = false;
  const std::shared_ptr<int> relaunches = tools->relaunches;
  const InstallResult result = installWith(std::move(tools), good);
  EXPECT_EQ(result.outcome, InstallOutcome::started) << result.message;
  EXPECT_EQ(*relaunches, 1);
  EXPECT_EQ(installedBuildReported(), 2028);
  EXPECT_FALSE(fs::exists(root / "inst" / ".karvo-update"));
  EXPECT_FALSE(fs::exists(root / "inst" / ".karvo-previous"));
}

TEST_F(LinuxInstaller, PutsAStrandedPreviousBundleBackBeforeClearingAnything) {
  // An attempt that died between its renames: only ".karvo-previous" holds the app.
  fs::rename(installed.folder, root / "inst" / ".karvo-previous");
  // Then this attempt's copy is spoiled (an unlisted file in staging): the restored bundle stays.
  struct CopyBreaks : ScriptedTools {
    std::string copy(const fs::path& from, const fs::path& to) override {
      const std::string problem = LinuxInstallTools::copy(from, to);
      std::ofstream(to / "lib" / "planted") << "x";
      return problem;
    }
  };
  const InstallResult result = installWith(std::make_unique<CopyBreaks>(), good);
  EXPECT_EQ(result.outcome, InstallOutcome::failed);
  EXPECT_EQ(result.message, "copy failed");
  EXPECT_EQ(installedBuildReported(), 2027);
  EXPECT_FALSE(fs::exists(root / "inst" / ".karvo-previous"));
  EXPECT_FALSE(fs::exists(root / "inst" / ".karvo-update"));
}

TEST_F(LinuxInstaller, ARootOwnedInstallIsOpenedForTheUser) {
  const fs::path opened = root / "opened" / "args";
  fs::create_directories(opened.parent_path());
  const fs::path opener = root / "opener";
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s' \"$1\" > " << opened.string() << "\n";
  fs::permissions(opener, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  const std::string before = treeDigest(root / "inst");

  QProcess old;
  const QStringList install{"install",
                            QString::fromStdString(good.archive.string()),
                            "2028",
                            QString::number(good.release.size),
                            QString::fromStdString(good.release.sha256),
                            QString::fromStdString(opener.string())};
  const QString exe = QString::fromStdString((installed.folder / "bin" / "KARVO").string());
  if (::geteuid() == 0) {
    // The app runs as an ordinary user; everything it needs is readable, its bundle's folder
    // belongs to root.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(root / "rel", fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
    fs::permissions(opened.parent_path(), fs::perms::all);
    old.start("setpriv",
              QStringList{"--reuid=nobody", "--regid=nogroup", "--clear-groups", exe} + install);
  } else {
    fs::permissions(root / "inst", fs::perms::owner_read | fs::perms::owner_exec);
    old.start(exe, install);
  }
  ASSERT_TRUE(old.waitForFinished(60'000));
  EXPECT_EQ(old.readAllStandardOutput().toStdString(), "openedManually \n")
      << old.readAllStandardError().toStdString();
  EXPECT_EQ(old.exitCode(), 0);
  EXPECT_EQ(fileBytes(opened), good.archive.string());
  fs::permissions(root / "inst", fs::perms::owner_all);
  EXPECT_EQ(treeDigest(root / "inst"), before);
}

TEST(LinuxInstallerOpener, AnOpenerThatFailsIsAFailure) {
  testing::ensureEventLoop();
  const struct {
    const char* opener;
    const char* message;
  } cases[] = {
      {"/bin/false", "/bin/false: exit status 1"},
      {"/nonexistent/opener", "/nonexistent/opener: cannot start"},
  };
  for (const auto& c : cases) {
    LinuxUpdateInstaller installer(
        std::nullopt, std::make_unique<LinuxInstallTools>(pinnedBundleIdentity(), c.opener));
    const InstallResult result = installer.install("/tmp/karvo-1.4.0-linux-x86_64.tar.gz", {});
    EXPECT_EQ(result.outcome, InstallOutcome::failed) << c.opener;
    EXPECT_EQ(result.message.rfind(c.message, 0), 0u) << result.message;
  }
}

}  // namespace
}  // namespace karvo
