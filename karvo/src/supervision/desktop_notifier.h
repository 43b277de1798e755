// Desktop notifications of a tunnel that went down by itself and of its return, over the session
// bus's org.freedesktop.Notifications. Without a session bus or a notification service nothing is
// shown and nothing fails.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>

namespace karvo {

class Supervisors;

class DesktopNotifier : public QObject {
  Q_OBJECT

 public:
  // `busAddress` empty: the session bus; else a bus at that address (tests run their own).
  explicit DesktopNotifier(Supervisors& supervisors, QString busAddress = {},
                           QObject* parent = nullptr);
  ~DesktopNotifier() override;

  // The texts, translated at the moment of sending.
  [[nodiscard]] static QString droppedTitle();
  [[nodiscard]] static QString droppedBody();
  [[nodiscard]] static QString returnedTitle();
  [[nodiscard]] static QString returnedBody();

  // Sends one notification, replacing the previous one of this notifier. Does not wait.
  void notify(const QString& title, const QString& body);

 private:
  QString _connectionName;
  uint32_t _lastId = 0;
};

}  // namespace karvo
