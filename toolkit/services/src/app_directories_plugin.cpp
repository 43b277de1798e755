// The application-directories service over QStandardPaths.
#include "app_directories_plugin.h"

#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <cerrno>

#include "method_channel.h"

namespace karvo::toolkit::services {

namespace {

// Answers questions about standard folders over one method channel. The handler that registerWith
// installs keeps no state: it picks a branch by method name and works out the path anew on each
// call. The support folder is the one that gets created, by applicationSupportDirectory; the
// others are looked up, and pathOrNull turns an empty lookup into a null answer.
Value pathOrNull(const QString& path) {
  return path.isEmpty() ? Value() : Value(path.toStdString());
}

}  // namespace

QString applicationSupportDirectory(bool create) {
  const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  // Without this check an empty base would give the path "/ostrel", directly under the file system
  // root.
  if (base.isEmpty()) return {};
  const QString path = base + QStringLiteral("/ostrel");
  if (!create) return path;
  // The mkdir below makes one level only, so its parents must exist first.
  if (!QDir().mkpath(base)) return {};
  // Made with its final mode at once: the folder holds files with secrets in them.
  if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0 && errno != EEXIST) return {};
  // EEXIST also comes back when a plain file has this name, and that cannot serve as the folder.
  if (!QFileInfo(path).isDir()) return {};
  return path;
}

AppDirectoriesPlugin::~AppDirectoriesPlugin() {
  if (platform_) MethodChannel(*platform_, kAppDirectoriesChannel).setMethodCallHandler({});
}

void AppDirectoriesPlugin::registerWith(BinaryMessenger& platform) {
  platform_ = &platform;
  MethodChannel(platform, kAppDirectoriesChannel)
      .setMethodCallHandler([](const MethodCall& call, const MethodResultSink& result) {
        const std::string& m = call.method;
        if (m == "getApplicationSupportDirectory") {
          const QString path = applicationSupportDirectory(true);
          if (path.isEmpty()) {
            // Passing false touches nothing on disk; it only supplies the path for the message.
            result.error("failed",
                         "cannot create " + applicationSupportDirectory(false).toStdString());
            return;
          }
          result.success(path.toStdString());
        } else if (m == "getDownloadsDirectory") {
          result.success(
              pathOrNull(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation)));
        } else if (m == "getTemporaryDirectory") {
          result.success(QDir::tempPath().toStdString());
        } else if (m == "getApplicationDocumentsDirectory") {
          result.success(
              pathOrNull(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)));
        } else {
          result.notImplemented();
        }
      });
}

}  // namespace karvo::toolkit::services
