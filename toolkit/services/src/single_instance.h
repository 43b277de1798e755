// One running application per user: a later launch hands its link to the running instance over a
// local socket and exits, so a clicked karvo:// or ostrel:// link reaches the window the user
// already has.
//
// Wire format on the socket (one exchange per connection): the later launch sends the link as
// UTF-8 followed by "\n" (just "\n" when it has no link and only asks the running instance to
// come forward); the running instance answers "ok\n" when it took the request or "refused\n" when
// the link is not acceptable (see isAcceptedLink) or too long. A request must arrive within
// kRequestTimeoutMs; at most kMaxConnections requests are served at once, later ones are closed.
// A line that starts with "{" is a command from a remote control instead (remote_command_wire.h):
// it is handed on with commandReceived and answered by answerCommand, or with an error when
// nobody takes commands or no answer comes within the command time limit.
//
// The socket lives in the user's runtime directory (mode 0700), so another local user can neither
// pose as the running instance nor reach it; each connection's peer must still be of our own uid
// (SO_PEERCRED), so a socket that ends up elsewhere or with other modes gives nobody else control
// of the tunnel. A lock file beside it (QLockFile, released by the
// operating system's view of the owner's pid) decides which of two simultaneous launches becomes
// the running instance; a socket or lock left by a crashed instance does not block a new start.
//
// In the runner, before the window:
//   SingleInstance instance;
//   if (instance.forwardToRunning(app.arguments())) return 0;
//   ... create the window, then
//   registerStandardServices(registry, app.arguments(), &instance);
//   connect activationRequested to raising the window.
#pragma once

#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <map>
#include <memory>
#include <optional>

namespace karvo::toolkit::services {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  static constexpr int kConnectTimeoutMs = 1000;
  static constexpr int kRequestTimeoutMs = 2000;
  static constexpr int kMaxConnections = 8;

  // `socketPath` is the full path of the local socket.
  explicit SingleInstance(QString socketPath = defaultSocketPath(), QObject* parent = nullptr);
  ~SingleInstance() override;

  // <user runtime directory>/<app bundle identifier>-<uid>.
  [[nodiscard]] static QString defaultSocketPath();

  // Call once, before the window exists (it blocks for at most a few seconds). When another
  // instance of this user answers, hands it the first accepted link of `arguments` (the process
  // arguments, program first) and returns true: the caller then exits with status 0. Otherwise
  // this instance becomes the running one, listens for later launches and returns false. When
  // neither works (another instance holds the lock but never answers), it returns false without
  // listening and logs why.
  [[nodiscard]] bool forwardToRunning(const QStringList& arguments);

  [[nodiscard]] bool isPrimary() const { return server_ != nullptr && server_->isListening(); }
  [[nodiscard]] const QString& socketPath() const { return socketPath_; }
  // How long a command may wait for its answer (remote::kCommandTimeoutMs unless set).
  void setCommandTimeoutMs(int ms) { commandTimeoutMs_ = ms; }

 signals:
  // An accepted link from a later launch.
  void linkReceived(const QString& link);
  // A later launch without a link (or with one): the window should come to the front.
  void activationRequested();
  // A command from a remote control of the same user; `args` holds text values only. Answer it
  // once with answerCommand(id, ...).
  void commandReceived(quint64 id, const QString& command, const QVariantMap& args);

 public slots:
  // The answer to command `id`: {"ok": true, "result": ...} or {"ok": false, "error": {...}}. An
  // answer to a command that timed out or whose sender went away is dropped.
  void answerCommand(quint64 id, const QJsonObject& answer);

 private:
  enum class Answer { none, ok, refused };
  [[nodiscard]] Answer _send(const std::optional<QString>& link) const;
  [[nodiscard]] bool _listen();
  void _accept();
  void _takeCommand(QLocalSocket* socket, const QByteArray& line);

  QString socketPath_;
  std::unique_ptr<QLockFile> lock_;
  std::unique_ptr<QLocalServer> server_;
  int connections_ = 0;
  int commandTimeoutMs_;
  quint64 lastCommandId_ = 0;
  std::map<quint64, QPointer<QLocalSocket>> commands_;  // waiting for their answer
};

}  // namespace karvo::toolkit::services
