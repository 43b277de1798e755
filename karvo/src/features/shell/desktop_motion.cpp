// The desktop's animation setting via gsettings.
#include "features/shell/desktop_motion.h"

#include <QProcess>
#include <QStandardPaths>

namespace karvo {

// Asks gsettings in a child process whether desktop animations are off and reports only that
// answer; a missing tool, a failed run or other output leaves apply uncalled.
bool animationsDisabledAnswer(const QByteArray& output) {
  return output.trimmed() == "false";
}

void readDesktopReducedMotion(QObject* context, std::function<void(bool reduce)> apply) {
  const QString tool = QStandardPaths::findExecutable(QStringLiteral("gsettings"));
  if (tool.isEmpty()) return;
  auto* process = new QProcess(context);
  QObject::connect(
      process, &QProcess::finished, context,
      [process, apply = std::move(apply)](int code, QProcess::ExitStatus status) {
        const QByteArray output = process->readAllStandardOutput();
        process->deleteLater();
        if (status == QProcess::NormalExit && code == 0 && animationsDisabledAnswer(output)) {
          apply(true);
        }
      });
  // A failed start emits no finished(), so the process is deleted from here. A crash emits both
  // signals, and a repeated deleteLater() still deletes once.
  QObject::connect(process, &QProcess::errorOccurred, process, &QObject::deleteLater);
  process->start(tool, {QStringLiteral("get"), QStringLiteral("org.gnome.desktop.interface"),
                        QStringLiteral("enable-animations")});
}

}  // namespace karvo
