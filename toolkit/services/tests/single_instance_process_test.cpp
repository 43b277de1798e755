// The single-instance socket between real processes: a frozen or busy running instance is never
// joined by a second one and gets a link at most once; and, with two throwaway users, another
// user who listens where the victim's launch or karvoctl might look gets neither the link nor a
// command.
#include <grp.h>
#include <gtest/gtest.h>
#include <karvo_build_settings.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <vector>

namespace {

constexpr int kWaitMs = 30000;
const QString kLaunch = QStringLiteral(SINGLE_INSTANCE_LAUNCH_PATH);
const QString kKarvoctl = QStringLiteral(KARVOCTL_PATH);
const QString kSecretLink = QStringLiteral("karvo://import?manifest=https%3A%2F%2Fx.example%2Fkey");

struct User {
  QString name;
  uid_t uid = 0;
  gid_t gid = 0;
  QString home;
};

// A process of the test, as root or as `user`, with a clean environment plus `env`.
class Process {
 public:
  Process(const QStringList& args, const User* user = nullptr,
          const std::vector<std::pair<QString, QString>>& env = {},
          const QString& program = kLaunch) {
    QProcessEnvironment environment;
    environment.insert("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
    environment.insert("LANG", "C.UTF-8");
    environment.insert("HOME", user ? user->home : QDir::homePath());
    for (const auto& [key, value] : env) environment.insert(key, value);
    process_.setProcessEnvironment(environment);
    process_.setWorkingDirectory("/");
    if (user) {
      const uid_t uid = user->uid;
      const gid_t gid = user->gid;
      process_.setChildProcessModifier([uid, gid] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
          ::_exit(126);
        }
      });
    }
    process_.start(program, args);
  }
  ~Process() {
    if (process_.state() != QProcess::NotRunning) {
      ::kill(static_cast<pid_t>(process_.processId()), SIGCONT);
      process_.kill();
      process_.waitForFinished(kWaitMs);
    }
  }

  // Waits for the end; false when it did not come in time.
  bool finish() {
    return QTest::qWaitFor([&] { return process_.state() == QProcess::NotRunning; }, kWaitMs);
  }
  bool waitForOutput(const QString& text, int ms = kWaitMs) {
    return QTest::qWaitFor([&] { return out().contains(text); }, ms);
  }
  QString out() {
    out_ += QString::fromUtf8(process_.readAllStandardOutput());
    return out_;
  }
  QString err() {
    err_ += QString::fromUtf8(process_.readAllStandardError());
    return err_;
  }
  int exitCode() const { return process_.exitCode(); }
  void signal(int number) { ::kill(static_cast<pid_t>(process_.processId()), number); }

 private:
  QProcess process_;
  QString out_;
  QString err_;
};

QString socketName(uid_t uid) {
  return QString::fromUtf8(karvo::settings::appBundleIdentifier.data(),
                           static_cast<qsizetype>(karvo::settings::appBundleIdentifier.size())) +
         QLatin1Char('-') + QString::number(uid);
}

// A running instance of the tests' user in a runtime folder of its own.
class FrozenOrBusyInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runtime.isValid());
    first = std::make_unique<Process>(QStringList{"--stay"}, nullptr, env());
    ASSERT_TRUE(first->waitForOutput("running " + runtime.path())) << first->err().toStdString();
  }

  [[nodiscard]] std::vector<std::pair<QString, QString>> env() const {
    return {{"XDG_RUNTIME_DIR", runtime.path()}};
  }
  [[nodiscard]] qsizetype deliveries(const QString& link) {
    return first->out().count("link " + link + "\n");
  }

  QTemporaryDir runtime;
  std::unique_ptr<Process> first;
};

TEST_F(FrozenOrBusyInstanceTest, AFrozenInstanceIsNotJoinedByASecondAndGetsTheLinkOnce) {
  const QString link = QStringLiteral("karvo://import?manifest=frozen");
  first->signal(SIGSTOP);
  Process second({link}, nullptr, env());
  ASSERT_TRUE(second.finish());
  EXPECT_EQ(second.exitCode(), 1);
  EXPECT_FALSE(second.out().contains("running")) << second.out().toStdString();
  EXPECT_TRUE(second.err().contains("did not answer")) << second.err().toStdString();

  first->signal(SIGCONT);
  // The request that was written reaches it when it wakes up, and only that one.
  EXPECT_TRUE(QTest::qWaitFor([&] { return deliveries(link) >= 1; }, 5000));
  QTest::qWait(1500);
  EXPECT_EQ(deliveries(link), 1) << first->out().toStdString();

  // Awake again, it takes the next launch as usual.
  Process third({"ostrel://import?manifest=after"}, nullptr, env());
  ASSERT_TRUE(third.finish());
  EXPECT_EQ(third.exitCode(), 0) << third.err().toStdString();
  EXPECT_TRUE(third.out().contains("handed over"));
}

TEST_F(FrozenOrBusyInstanceTest, ALaunchWhileEveryConnectionIsBusyWaitsItsTurn) {
  // Silent connections fill every slot until the running instance drops them.
  std::vector<std::unique_ptr<QLocalSocket>> silent;
  const QString path = runtime.filePath(socketName(::getuid()));
  for (int i = 0; i < 8; ++i) {
    silent.push_back(std::make_unique<QLocalSocket>());
    silent.back()->connectToServer(path);
    ASSERT_TRUE(silent.back()->waitForConnected(kWaitMs));
  }
  const QString link = QStringLiteral("karvo://import?manifest=busy");
  Process second({link}, nullptr, env());
  ASSERT_TRUE(second.finish());
  EXPECT_EQ(second.exitCode(), 0) << second.err().toStdString();
  EXPECT_TRUE(second.out().contains("handed over")) << second.out().toStdString();
  EXPECT_TRUE(QTest::qWaitFor([&] { return deliveries(link) >= 1; }, 5000));
  QTest::qWait(500);
  EXPECT_EQ(deliveries(link), 1) << first->out().toStdString();
}

// A victim and an attacker, each a throwaway user of its own, removed again afterwards.
class OtherUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create two throwaway users";
    if (QStandardPaths::findExecutable("useradd", {"/usr/sbin", "/sbin"}).isEmpty() ||
        QStandardPaths::findExecutable("userdel", {"/usr/sbin", "/sbin"}).isEmpty()) {
      GTEST_SKIP() << "useradd or userdel is missing";
    }
    victim = addUser('v');
    attacker = addUser('a');
  }

  void TearDown() override {
    for (const QString& path : cleanup) {
      QFileInfo info(path);
      if (info.isDir() && !info.isSymLink()) {
        QDir(path).removeRecursively();
      } else {
        QFile::remove(path);
      }
    }
    for (const QString& name : users) {
      QProcess::execute("userdel", {"-r", "-f", name});
    }
  }

  User addUser(char role) {
    const QString name = QStringLiteral("ksi%1%2").arg(::getpid()).arg(QLatin1Char(role));
    QProcess add;
    add.start("useradd", {"-m", "-s", "/usr/sbin/nologin", name});
    add.waitForFinished(kWaitMs);
    if (add.exitCode() != 0) {
      ADD_FAILURE() << "useradd " << name.toStdString() << ": " << add.readAllStandardError().data();
      return {};
    }
    users << name;
    const passwd* entry = ::getpwnam(name.toLocal8Bit().constData());
    if (entry == nullptr) {
      ADD_FAILURE() << "no passwd entry for " << name.toStdString();
      return {};
    }
    return {name, entry->pw_uid, entry->pw_gid, QFile::decodeName(entry->pw_dir)};
  }

  // A folder of `owner` with `mode`, removed after the test.
  QString folder(const QString& path, const User* owner, mode_t mode) {
    const QByteArray native = QFile::encodeName(path);
    EXPECT_EQ(::mkdir(native.constData(), mode), 0) << path.toStdString();
    EXPECT_EQ(::chmod(native.constData(), mode), 0);
    if (owner) {
      EXPECT_EQ(::chown(native.constData(), owner->uid, owner->gid), 0);
    }
    cleanup << path;
    return path;
  }

  // The impostor listening on `path`, as `user` (root when null).
  std::unique_ptr<Process> impostor(const QString& path, const User* user) {
    cleanup << path;
    auto listener = std::make_unique<Process>(QStringList{"--listen", path}, user);
    EXPECT_TRUE(listener->waitForOutput("listening", 10000)) << listener->err().toStdString();
    return listener;
  }

  QStringList users;
  QStringList cleanup;
  User victim;
  User attacker;
};

TEST_F(OtherUserTest, ASessionWithoutRuntimeFolderNeverLooksInTheSharedTemporaryFolder) {
  // What an attacker prepares for a victim whose session has no runtime folder (su, sudo -u,
  // cron): the folder Qt would fall back to, and a listener where a temporary folder would hold
  // the victim's socket.
  folder(QDir::tempPath() + "/runtime-" + victim.name, &attacker, 0700);
  const auto listener = impostor(QDir::tempPath() + "/" + socketName(victim.uid), &attacker);

  Process launch({kSecretLink}, &victim);
  ASSERT_TRUE(launch.finish());
  EXPECT_EQ(launch.exitCode(), 0) << launch.err().toStdString();
  // No one else's instance runs: the victim's launch is the running one, in a folder of its own.
  EXPECT_TRUE(launch.out().startsWith("running " + victim.home + "/.cache/karvo/run-"))
      << launch.out().toStdString();
  const QString dir = QFileInfo(launch.out().trimmed().mid(8)).path();
  struct stat info {};
  ASSERT_EQ(::lstat(QFile::encodeName(dir).constData(), &info), 0);
  EXPECT_EQ(info.st_uid, victim.uid);
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  Process ctl({"status", "--app"}, &victim, {}, kKarvoctl);
  ASSERT_TRUE(ctl.finish());
  EXPECT_EQ(ctl.exitCode(), 1);
  EXPECT_TRUE(ctl.err().contains("KARVO is not running")) << ctl.err().toStdString();
  EXPECT_FALSE(ctl.out().contains("tunnel:")) << ctl.out().toStdString();

  QTest::qWait(200);
  EXPECT_FALSE(listener->out().contains("request")) << listener->out().toStdString();
}

TEST_F(OtherUserTest, AListenerOfAnotherUserGetsNeitherTheLinkNorACommand) {
  // A folder everyone may write to, as if the victim's socket had ended up in one.
  const QString shared = folder(QDir::tempPath() + "/ksi-shared-" + victim.name, nullptr, 01777);
  const QString path = shared + "/karvo.sock";
  const auto listener = impostor(path, &attacker);
  const QString whose = QStringLiteral("held by another user (uid %1").arg(attacker.uid);

  Process launch({"--socket", path, kSecretLink}, &victim);
  ASSERT_TRUE(launch.finish());
  EXPECT_EQ(launch.exitCode(), 1);
  EXPECT_TRUE(launch.err().contains(whose)) << launch.err().toStdString();
  EXPECT_FALSE(launch.out().contains("running")) << launch.out().toStdString();

  Process command({"--socket", path, "--command", "disconnect"}, &victim);
  ASSERT_TRUE(command.finish());
  EXPECT_EQ(command.exitCode(), 1);
  EXPECT_TRUE(command.err().contains(whose)) << command.err().toStdString();

  // Root is refused too: here in the victim's own runtime folder, where karvoctl looks.
  const QString runtime = folder(QDir::tempPath() + "/ksi-runtime-" + victim.name, &victim, 0700);
  const auto rootListener = impostor(runtime + "/" + socketName(victim.uid), nullptr);
  Process ctl({"status", "--app"}, &victim, {{"XDG_RUNTIME_DIR", runtime}}, kKarvoctl);
  ASSERT_TRUE(ctl.finish());
  EXPECT_EQ(ctl.exitCode(), 1);
  EXPECT_TRUE(ctl.err().contains("held by another user (uid 0")) << ctl.err().toStdString();
  EXPECT_FALSE(ctl.out().contains("tunnel:")) << ctl.out().toStdString();

  QTest::qWait(200);
  EXPECT_FALSE(listener->out().contains("request")) << listener->out().toStdString();
  EXPECT_FALSE(rootListener->out().contains("request")) << rootListener->out().toStdString();
}

}  // namespace
