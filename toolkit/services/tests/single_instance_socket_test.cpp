// The single-instance socket's place: the runtime folder only when it is a private folder of this
// user, otherwise a private folder in the home that is made when missing and refused when it is
// not private.
#include "single_instance_socket.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <functional>

namespace karvo::toolkit::services::remote {
namespace {

// Runs singleInstanceSocketPlace against real folders below one temporary base, passing the
// runtime folder and the home as arguments so that the session's own are not touched. Both tests
// walk a table and give each case a fresh numbered home, so a folder made for one case is never
// found by the next. The first test looks at the parent folder of the returned path. The second
// asks twice for the same home and spoils the folder in between; a refusal shows as an empty path
// with the reason in error.
class SocketPlaceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(base.isValid()); }

  // mkdir's mode is reduced by the umask, so chmod sets it exactly. With umask 077 the 0755 folder
  // would otherwise come out as 0700 and count as private.
  QString dir(const QString& name, mode_t mode) {
    const QString path = base.filePath(name);
    const QByteArray native = QFile::encodeName(path);
    EXPECT_EQ(::mkdir(native.constData(), mode), 0) << name.toStdString();
    EXPECT_EQ(::chmod(native.constData(), mode), 0);
    return path;
  }

  // lstat looks at a link itself, not at its target. A path that cannot be read gives 0, which
  // cannot pass for the expected 0700.
  static mode_t modeOf(const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
  }

  QTemporaryDir base;
};

TEST_F(SocketPlaceTest, TheRuntimeFolderOnlyWhenItIsPrivateElseAPrivateFolderInTheHome) {
  const QString good = dir("good", 0700);
  const QString open = dir("open", 0755);
  ASSERT_TRUE(QFile::link(good, base.filePath("link")));
  const QString other = dir("other", 0700);
  const bool root = ::geteuid() == 0;
  // Only root can give a folder away. Without root this one stays the user's own private folder,
  // which is why its case then expects it to be used.
  if (root) {
    ASSERT_EQ(::chown(QFile::encodeName(other).constData(), 65534, 65534), 0);
  }

  struct Case {
    const char* name;
    QString runtime;
    bool usesRuntime;
  } cases[] = {
      {"private", good, true},
      {"unset", "", false},
      {"missing", base.filePath("missing"), false},
      {"open to others", open, false},
      {"a link to a private folder", base.filePath("link"), false},
      {"relative", "good", false},
      {"another user's", other, !root},
  };
  int homes = 0;
  for (const Case& c : cases) {
    // The home itself is 0755, so only the folder made inside it has to be private.
    const QString home = dir(QStringLiteral("home%1").arg(++homes), 0755);
    const SocketPlace place = singleInstanceSocketPlace(c.runtime, home);
    ASSERT_FALSE(place.path.isEmpty()) << c.name << ": " << place.error.toStdString();
    const QString folder = QFileInfo(place.path).path();
    if (c.usesRuntime) {
      EXPECT_EQ(folder, c.runtime) << c.name;
    } else {
      EXPECT_TRUE(folder.startsWith(home + "/.cache/karvo/run-")) << c.name << ": "
                                                                  << folder.toStdString();
      EXPECT_EQ(modeOf(folder), 0700u) << c.name;
    }
    EXPECT_TRUE(QFileInfo(place.path).fileName().endsWith(QStringLiteral("-%1").arg(::getuid())));
  }
}

TEST_F(SocketPlaceTest, AHomeFolderThatIsNotPrivateIsRefusedAsItIs) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    std::function<void(const QString& folder)> spoil;
    const char* error;
  } cases[] = {
      {"open to others", [](const QString& f) { ::chmod(QFile::encodeName(f).constData(), 0755); },
       "has mode 0755"},
      {"a link to a private folder",
       [&](const QString& f) {
         // The target is private too, so the link is the only thing left to refuse. The folder has
         // to go first, because a link cannot be made over an existing name.
         const QString target = f + "-target";
         QDir(f).removeRecursively();
         ::mkdir(QFile::encodeName(target).constData(), 0700);
         QFile::link(target, f);
       },
       "is a symbolic link"},
      {"a file",
       [](const QString& f) {
         // Opening for writing creates the file, which works only once the folder of that name is
         // gone.
         QDir(f).removeRecursively();
         QFile file(f);
         (void)file.open(QIODevice::WriteOnly);
       },
       "is not a folder"},
      {"another user's",
       [](const QString& f) { (void)::chown(QFile::encodeName(f).constData(), 65534, 65534); },
       "belongs to uid 65534"},
  };
  int homes = 0;
  for (const Case& c : cases) {
    // Without root the chown fails, the folder stays acceptable and nothing would be refused.
    if (!root && std::string(c.name) == "another user's") continue;
    const QString home = dir(QStringLiteral("home%1").arg(++homes), 0755);
    const SocketPlace made = singleInstanceSocketPlace({}, home);
    ASSERT_FALSE(made.path.isEmpty()) << made.error.toStdString();
    const QString folder = QFileInfo(made.path).path();
    c.spoil(folder);
    // Taken after the spoiling, so the later comparison shows a silent repair: 0755 has to be
    // still 0755 after the refusal.
    const mode_t spoiled = modeOf(folder);

    const SocketPlace refused = singleInstanceSocketPlace({}, home);
    EXPECT_TRUE(refused.path.isEmpty()) << c.name;
    EXPECT_TRUE(refused.error.contains(folder) && refused.error.contains(c.error))
        << c.name << ": " << refused.error.toStdString();
    EXPECT_EQ(modeOf(folder), spoiled) << c.name << ": left as it was";
  }

  // No home to make it in, or one so deep that a local socket cannot be addressed there.
  EXPECT_FALSE(singleInstanceSocketPlace({}, {}).error.isEmpty());
  EXPECT_FALSE(singleInstanceSocketPlace({}, base.filePath("no-such-home")).error.isEmpty());
  // 100 characters are a valid folder name, but with the 18 of "/.cache/karvo/run-" they already
  // pass the 108 bytes that a Linux socket address holds.
  const QString deep = base.filePath(QString(100, QLatin1Char('d')));
  ASSERT_TRUE(QDir().mkpath(deep));
  const SocketPlace tooLong = singleInstanceSocketPlace({}, deep);
  EXPECT_TRUE(tooLong.path.isEmpty());
  EXPECT_TRUE(tooLong.error.contains("longer")) << tooLong.error.toStdString();
}

}  // namespace
}  // namespace karvo::toolkit::services::remote
