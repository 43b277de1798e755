// Where the single-instance socket lives and who may answer on it.
#include "single_instance_socket.h"

#include <karvo_build_settings.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QFile>
#include <QSysInfo>
#include <cerrno>
#include <vector>

namespace karvo::toolkit::services::remote {

namespace {

// Empty when `dir` is a folder (not a symbolic link) of this user with mode 0700; otherwise what
// is wrong with it, to follow "the folder ...".
QString folderProblem(const QString& dir) {
  struct stat info {};
  if (::lstat(QFile::encodeName(dir).constData(), &info) != 0) {
    return QStringLiteral("cannot be used (%1)").arg(qt_error_string(errno));
  }
  if (S_ISLNK(info.st_mode)) return QStringLiteral("is a symbolic link");
  if (!S_ISDIR(info.st_mode)) return QStringLiteral("is not a folder");
  if (info.st_uid != ::getuid()) {
    return QStringLiteral("belongs to uid %1, not to uid %2").arg(info.st_uid).arg(::getuid());
  }
  if ((info.st_mode & 0777) != 0700) {
    return QStringLiteral("has mode %1, not 0700")
        .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'));
  }
  return {};
}

// The host name as one safe path component.
QString hostComponent() {
  QString host = QSysInfo::machineHostName().left(64);
  for (QChar& c : host) {
    if (!c.isLetterOrNumber() && c != u'.' && c != u'-' && c != u'_') c = u'_';
  }
  if (host.isEmpty() || host.startsWith(u'.')) host.prepend(QStringLiteral("host"));
  return host;
}

// This user's home folder as the user database has it: su and sudo may leave the caller's $HOME
// in the environment, and a folder there belongs to someone else.
QString homeOfThisUser() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/') {
    return QFile::decodeName(found->pw_dir);
  }
  return QFile::decodeName(qgetenv("HOME"));
}

SocketPlace inFolder(const QString& dir) {
  const auto id = QString::fromUtf8(settings::appBundleIdentifier.data(),
                                    static_cast<qsizetype>(settings::appBundleIdentifier.size()));
  const QString path = dir + QLatin1Char('/') + id + QLatin1Char('-') + QString::number(::getuid());
  if (QFile::encodeName(path).size() >= static_cast<qsizetype>(sizeof(sockaddr_un::sun_path))) {
    return {{}, QStringLiteral("the single-instance socket path %1 is longer than a local socket "
                               "allows")
                    .arg(path)};
  }
  return {path, {}};
}

}  // namespace

SocketPlace singleInstanceSocketPlace() {
  return singleInstanceSocketPlace(QFile::decodeName(qgetenv("XDG_RUNTIME_DIR")), homeOfThisUser());
}

SocketPlace singleInstanceSocketPlace(const QString& runtimeDir, const QString& homeDir) {
  if (runtimeDir.startsWith(u'/')) {
    const QString problem = folderProblem(runtimeDir);
    if (problem.isEmpty()) return inFolder(runtimeDir);
    qWarning("karvo: not using XDG_RUNTIME_DIR %s for the single-instance socket: the folder %s",
             qPrintable(runtimeDir), qPrintable(problem));
  }
  if (!homeDir.startsWith(u'/')) {
    return {{}, QStringLiteral("no runtime folder and no home folder for the single-instance "
                               "socket")};
  }
  const QString cache = homeDir + QStringLiteral("/.cache");
  const QString dir = cache + QStringLiteral("/karvo/run-") + hostComponent();
  // Missing parents are made private too; existing ones are left as the user has them.
  for (const QString& step : {cache, cache + QStringLiteral("/karvo")}) {
    (void)::mkdir(QFile::encodeName(step).constData(), 0700);
  }
  const QByteArray native = QFile::encodeName(dir);
  // A folder made just now gets exactly 0700 whatever the umask; one that was there is judged
  // as it is.
  if (::mkdir(native.constData(), 0700) == 0) (void)::chmod(native.constData(), 0700);
  const QString problem = folderProblem(dir);
  if (!problem.isEmpty()) {
    return {{}, QStringLiteral("refusing the single-instance socket folder %1: the folder %2; it "
                               "must be a folder of yours with mode 0700")
                    .arg(dir, problem)};
  }
  return inFolder(dir);
}

qint64 peerUid(qintptr descriptor) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (descriptor < 0 ||
      ::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) !=
          0 ||
      size != sizeof credentials) {
    return -1;
  }
  return credentials.uid;
}

QString refuseForeignListener(qintptr descriptor, const QString& socketPath) {
  const qint64 uid = peerUid(descriptor);
  if (uid == static_cast<qint64>(::getuid())) return {};
  if (uid < 0) {
    return QStringLiteral("cannot tell who listens on %1; nothing was sent").arg(socketPath);
  }
  return QStringLiteral("%1 is held by another user (uid %2, you are uid %3); nothing was sent")
      .arg(socketPath)
      .arg(uid)
      .arg(::getuid());
}

}  // namespace karvo::toolkit::services::remote
