// The Linux installer on bundles made by packaging/make-bundle in temporary folders: the swap and
// relaunch end to end, the refusals that leave the installed bundle byte-for-byte unchanged, the
// failed link switch, the opened-manually paths, archive bombs refused in bounded time, memory and
// disk, and an install killed at every step always leaving an app that starts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime; GCC ships no header that declares it.
extern "C" void __sanitizer_purge_allocator();
#endif

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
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
  run(KARVO_SOURCE_DIR "/packaging/make-bundle",
      {"--pack-only", "--version", "1.4.0", "--out",
       QString::fromStdString(bundle.folder.parent_path().string())});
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

// The names in a folder.
std::set<std::string> entriesOf(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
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
  explicit ScriptedTools(std::string opener = "xdg-open")
      : LinuxInstallTools(pinnedBundleIdentity(), std::move(opener)) {}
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

// A tar stream written by hand, so that a test can declare names and sizes no tar tool writes,
// compressed as a series of gzip members: a long run of zeros is one small member repeated.
class HandTar {
 public:
  void entry(const std::string& name, char type, long long size, unsigned mode) {
    if (name.size() > 99) {  // GNU long name: a record of its own before the header
      _pending += header("././@LongLink", 'L', static_cast<long long>(name.size()) + 1, 0);
      data(name + '\0');
    }
    _pending += header(name.substr(0, 99), type, size, mode);
  }
  void data(const std::string& bytes) {
    _pending += bytes;
    _pending.append((512 - bytes.size() % 512) % 512, '\0');
  }
  // `count` zero bytes of member data (a multiple of 512).
  void zeros(long long count) {
    const std::string chunk = gzip(std::string(kChunk, '\0'));
    flush();
    for (; count >= kChunk; count -= kChunk) gz += chunk;
    _pending.append(static_cast<size_t>(count), '\0');
  }
  std::string finish() {
    _pending.append(1024, '\0');
    flush();
    return gz;
  }

 private:
  static constexpr long long kChunk = 64LL << 20;

  static void octal(char* field, int width, unsigned long long value) {
    field[width - 1] = '\0';
    for (int i = width - 2; i >= 0; --i, value >>= 3) {
      field[i] = static_cast<char>('0' + (value & 7));
    }
  }
  static std::string header(const std::string& name, char type, long long size, unsigned mode) {
    char h[512] = {};
    std::memcpy(h, name.data(), name.size());
    octal(h + 100, 8, mode);
    octal(h + 108, 8, 0);
    octal(h + 116, 8, 0);
    octal(h + 124, 12, static_cast<unsigned long long>(size));
    octal(h + 136, 12, 0);
    std::memset(h + 148, ' ', 8);
    h[156] = type;
    std::memcpy(h + 257, "ustar  ", 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    octal(h + 148, 7, sum);
    return std::string(h, sizeof h);
  }
  static std::string gzip(const std::string& bytes) {
    z_stream z{};
    deflateInit2(&z, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, bytes.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  }
  void flush() {
    if (!_pending.empty()) gz += gzip(_pending);
    _pending.clear();
  }

  std::string _pending;

 public:
  std::string gz;
};

struct ChildRun {
  bool finished = false;  // within the time limit
  int status = 0;
  long maxRssKb = 0;
  double seconds = 0;
};

// Runs `argv` with `env` added, at most `limitSeconds`, its files capped at `fileLimit` bytes;
// its peak memory from wait4. That peak includes the pages the child shared with this process
// when forked: an upper bound, so no large buffer may be alive here when this is called.
ChildRun runChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const fs::path& output, double limitSeconds, rlim_t fileLimit) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> environment = env;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
#if defined(__SANITIZE_ADDRESS__)
  // Freed blocks wait in the sanitizer's quarantine, resident, and the child would inherit them.
  __sanitizer_purge_allocator();
#else
  ::malloc_trim(0);
#endif
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit limit{fileLimit, fileLimit};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::dup2(out, STDOUT_FILENO);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  ChildRun result;
  rusage usage{};
  const auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (;;) {
    const pid_t done = ::wait4(pid, &result.status, WNOHANG, &usage);
    if (done == pid) {
      result.finished = true;
      break;
    }
    if (elapsed() > limitSeconds) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &result.status, 0, &usage);
      break;
    }
    QThread::msleep(10);
  }
  result.seconds = elapsed();
  result.maxRssKb = usage.ru_maxrss;
  return result;
}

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
    env.insert("TMPDIR", QString::fromStdString(privateTemp().string()));
    env.insert("KARVO_PROBE_REPORT", QString::fromStdString((root / "once").string()));
    process.setProcessEnvironment(env);
    fs::remove(root / "once");
    process.start(QString::fromStdString((installed.folder / "bin" / "KARVO").string()), {});
    if (!process.waitForFinished(30'000) || process.exitCode() != 0) return -1;
    std::istringstream report(fileBytes(root / "once"));
    long long pid = 0, build = -1;
    report >> pid >> build;
    return build;
  }

  // The temporary folder of the apps started here: their start-up clean-up sweeps it.
  fs::path privateTemp() {
    fs::create_directories(root / "tmp");
    return root / "tmp";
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
  // The bundle path is now a link to the versioned folder the new app runs from; the new app
  // cleared the old folder at its start, before it reported.
  const fs::path versioned = root / "inst" / ".karvo-2028";
  EXPECT_EQ(fs::read_symlink(installed.folder), ".karvo-2028");
  EXPECT_EQ(reportedExe, (versioned / "bin" / "KARVO").string());
  EXPECT_EQ(processesRunning(versioned / "bin" / "KARVO"), std::vector<pid_t>{pid});
  ::kill(pid, SIGTERM);

  EXPECT_EQ(bundleBuild(installed.folder), 2028);
  EXPECT_TRUE(bundleProblem(versioned, pinnedBundleIdentity()).empty());
  EXPECT_EQ(entriesOf(root / "inst"), (std::set<std::string>{"karvo", ".karvo-2028"}));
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

TEST_F(LinuxInstaller, AFailedLinkSwitchLeavesTheOldAppRunnable) {
  ASSERT_EQ(installWith(std::make_unique<ScriptedTools>(), good).outcome, InstallOutcome::started);
  LinuxUpdateInstaller::cleanUp(installed.folder);  // as the relaunched app would
  const Bundle next = makeBundle(root / "next", 2029);
  const std::string before = treeDigest(root / "inst");
  auto tools = std::make_unique<ScriptedTools>();
  tools->failRenameNumber = 1;
  const InstallResult result = installWith(std::move(tools), next);
  EXPECT_EQ(result.outcome, InstallOutcome::failed);
  EXPECT_EQ(result.message, std::make_error_code(std::errc::io_error).message());
  EXPECT_EQ(treeDigest(root / "inst"), before);
  EXPECT_EQ(installedBuildReported(), 2028);
}

TEST_F(LinuxInstaller, WithoutExchangeALinkedInstallIsSwitchedAndAPlainFolderOpenedForTheUser) {
  // A plain folder cannot become a link in one step there: the archive goes to the user instead.
  const std::string before = treeDigest(root / "inst");
  auto plain = std::make_unique<ScriptedTools>("true");
  plain->exchangeSupported = false;
  const std::shared_ptr<int> plainRelaunches = plain->relaunches;
  const InstallResult opened = installWith(std::move(plain), good);
  EXPECT_EQ(opened.outcome, InstallOutcome::openedManually) << opened.message;
  EXPECT_EQ(*plainRelaunches, 0);
  EXPECT_EQ(treeDigest(root / "inst"), before);

  ASSERT_EQ(installWith(std::make_unique<ScriptedTools>(), good).outcome, InstallOutcome::started);
  const Bundle next = makeBundle(root / "next", 2029);
  auto linked = std::make_unique<ScriptedTools>();
  linked->exchangeSupported = false;
  const std::shared_ptr<int> relaunches = linked->relaunches;
  const InstallResult result = installWith(std::move(linked), next);
  EXPECT_EQ(result.outcome, InstallOutcome::started) << result.message;
  EXPECT_EQ(*relaunches, 1);
  EXPECT_EQ(installedBuildReported(), 2029);
  EXPECT_EQ(entriesOf(root / "inst"), (std::set<std::string>{"karvo", ".karvo-2029"}));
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
  EXPECT_EQ(entriesOf(root / "inst"), std::set<std::string>{"karvo"});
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

TEST_F(LinuxInstaller, ArchiveBombsAreRefusedQuicklyInLittleMemoryLeavingNothing) {
  const std::string manifest = fileBytes(good.folder / ".signature" / "manifest.json");
  const std::string signature = fileBytes(good.folder / ".signature" / "manifest.sig");
  // The signed manifest first, as a release archive holds it.
  const auto signedStart = [&](HandTar& tar) {
    tar.entry("karvo/", '5', 0, 0755);
    tar.entry("karvo/.signature/", '5', 0, 0755);
    tar.entry("karvo/.signature/manifest.json", '0', static_cast<long long>(manifest.size()), 0644);
    tar.data(manifest);
    tar.entry("karvo/.signature/manifest.sig", '0', static_cast<long long>(signature.size()), 0644);
    tar.data(signature);
  };
  const struct {
    const char* name;
    std::function<std::string()> make;
    const char* message;  // how the refusal starts
  } cases[] = {
      {"a hundred thousand long names",
       [&] {
         HandTar tar;
         for (int i = 0; i < 100'000; ++i) {
           tar.entry("karvo/" + std::string(1000, 'n') + std::to_string(i), '0', 0, 0644);
         }
         return tar.finish();
       },
       "refused archive member: member before the signed manifest"},
      {"a member of a gigabyte of zeros where the manifest lists the executable",
       [&] {
         HandTar tar;
         signedStart(tar);
         tar.entry("karvo/bin/", '5', 0, 0755);
         tar.entry("karvo/bin/KARVO", '0', 1LL << 30, 0755);
         tar.zeros(1LL << 30);
         return tar.finish();
       },
       "not the signed build"},
      {"two hundred thousand members the manifest does not list",
       [&] {
         HandTar tar;
         signedStart(tar);
         for (int i = 0; i < 200'000; ++i) tar.entry("karvo/x" + std::to_string(i), '0', 0, 0644);
         return tar.finish();
       },
       "not the signed build"},
  };
  const fs::path archive = root / "bomb.tar.gz";
  // The archive is written before the child runs: no large buffer may be alive at the fork.
  const auto install = [&](const fs::path& temp) {
    const PlatformRelease release = releaseFor(archive, 2028);
    std::vector<std::string> env = {"TMPDIR=" + temp.string()};
#if defined(__SANITIZE_ADDRESS__)
    const char* inherited = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (inherited ? std::string(inherited) + ":" : "") +
                  "quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
#endif
    return runChild({(installed.folder / "bin" / "KARVO").string(), "install", archive.string(),
                     "2028", std::to_string(release.size), release.sha256},
                    env, root / "out", 10.0, 64 << 20);
  };
  long capKiB = 64 * 1024;
#if defined(__SANITIZE_ADDRESS__)
  // An instrumented app carries the sanitizer's shadow memory and the test process's pages from
  // the fork; the cap then applies to what a bomb adds to an install refused at its first member.
  {
    HandTar tar;
    tar.entry("karvo/", '5', 0, 0755);
    std::ofstream(archive, std::ios::binary | std::ios::trunc) << tar.finish();
    const fs::path temp = privateTemp();
    capKiB += install(temp).maxRssKb;
    fs::remove_all(temp);
  }
#endif
  const std::string before = treeDigest(root / "inst");
  for (const auto& c : cases) {
    std::ofstream(archive, std::ios::binary | std::ios::trunc) << c.make();
    const fs::path temp = privateTemp();
    const ChildRun child = install(temp);
    EXPECT_TRUE(child.finished) << c.name << ": still running after " << child.seconds << " s";
    EXPECT_LT(child.maxRssKb, capKiB) << c.name;
    EXPECT_EQ(fileBytes(root / "out").rfind(std::string("failed ") + c.message, 0), 0u)
        << c.name << ": " << fileBytes(root / "out");
    EXPECT_TRUE(fs::is_empty(temp)) << c.name;
    EXPECT_EQ(treeDigest(root / "inst"), before) << c.name;
    std::printf("[ bomb     ] %s: %.2f s, %ld KiB peak\n", c.name, child.seconds, child.maxRssKb);
    fs::remove_all(temp);
  }
}

// Kills the installing app at every point around each file-system step of the swap, then starts
// the app the way the desktop does: there is always one, the old build before the switch and the
// new one after it, and that start clears everything the interrupted install left.
TEST_F(LinuxInstaller, AnInstallKilledAtAnyStepLeavesAnAppThatStarts) {
  const fs::path pristine = root / "pristine";
  fs::copy(root / "inst", pristine, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const Bundle next = makeBundle(root / "next", 2029);
  // The first update of a plain folder (with RENAME_EXCHANGE), then one of a linked install on a
  // file system without it. Points: copy, link, switch, relaunch; each before and after.
  const struct {
    const char* name;
    const Bundle* release;
    bool fromLinked;
    const char* noExchange;
  } scenarios[] = {{"plain folder", &good, false, nullptr},
                   {"linked install without exchange", &next, true, "1"}};
  constexpr int kSwitchDone = 5;  // killed after this point: the new app is in place
  constexpr int kRelaunched = 8;  // killed at or after this point: the new app was started
  for (const auto& scenario : scenarios) {
    for (int point = 1; point <= kRelaunched + 1; ++point) {
      SCOPED_TRACE(std::string(scenario.name) + ", point " + std::to_string(point));
      fs::remove_all(root / "inst");
      fs::copy(pristine, root / "inst",
               fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      if (scenario.fromLinked) {
        ASSERT_EQ(installWith(std::make_unique<ScriptedTools>(), good).outcome,
                  InstallOutcome::started);
        LinuxUpdateInstaller::cleanUp(installed.folder);
      }
      const long long oldBuild = scenario.fromLinked ? 2028 : 2027;
      const fs::path report = root / "relaunched";
      fs::remove(report);
      std::vector<std::string> env = {"KARVO_PROBE_KILL_AT=" + std::to_string(point),
                                      "KARVO_PROBE_ONCE=1", "KARVO_PROBE_REPORT=" + report.string(),
                                      "TMPDIR=" + privateTemp().string()};
      if (scenario.noExchange) env.push_back("KARVO_PROBE_NO_EXCHANGE=1");
      const PlatformRelease& release = scenario.release->release;
      const ChildRun child = runChild(
          {(installed.folder / "bin" / "KARVO").string(), "install",
           scenario.release->archive.string(), std::to_string(release.build),
           std::to_string(release.size), release.sha256},
          env, root / "out", 60.0, RLIM_INFINITY);
      ASSERT_TRUE(child.finished);
      const bool killed = WIFSIGNALED(child.status) && WTERMSIG(child.status) == SIGKILL;
      EXPECT_EQ(killed, point <= kRelaunched) << fileBytes(root / "out");
      if (point >= kRelaunched) {
        QDeadlineTimer deadline(30'000);  // the relaunched app, no child of ours, reports once
        while (fileBytes(report).empty() && !deadline.hasExpired()) QThread::msleep(20);
        ASSERT_FALSE(fileBytes(report).empty()) << "the new app never started";
        QThread::msleep(200);  // it exits right after its report
      }
      EXPECT_EQ(installedBuildReported(), point > kSwitchDone ? release.build : oldBuild);
      std::set<std::string> expected{"karvo"};
      if (point > kSwitchDone || scenario.fromLinked) {
        std::error_code notALink;
        expected.insert(fs::read_symlink(installed.folder, notALink).string());
      }
      EXPECT_EQ(entriesOf(root / "inst"), expected);
      EXPECT_TRUE(fs::is_empty(privateTemp()));
    }
  }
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
