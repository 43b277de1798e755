// Collects every Qt message logged while an instance is alive (for tests that check what a
// component reports, or that it reports nothing secret).
#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace karvo::test {

class LogCapture {
 public:
  LogCapture() {
    lines().clear();
    _previous = qInstallMessageHandler(&LogCapture::handle);
  }
  ~LogCapture() { qInstallMessageHandler(_previous); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  static QStringList& lines() {
    static QStringList captured;
    return captured;
  }

 private:
  static void handle(QtMsgType, const QMessageLogContext&, const QString& message) {
    lines().append(message);
  }
  QtMessageHandler _previous;
};

}  // namespace karvo::test
