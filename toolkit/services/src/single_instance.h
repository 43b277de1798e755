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
// The socket lives in a folder only its user can enter (single_instance_socket.h). Every client
// checks that the listener runs as its own user before it sends anything, and the running instance
// checks each connection's peer the same way (SO_PEERCRED), so another local user can neither pose
// as the running instance nor reach it. A lock file beside the socket (QLockFile, released by the
// operating system's view of the owner's pid) decides which of two simultaneous launches becomes
// the running instance; a socket or lock left by a crashed instance does not block a new start.
//
// A later launch never becomes a second application: when the instance that holds the lock does
// not answer within kHandOverTimeoutMs, the launch gives up and says so. A request is sent again
// only when the running instance closed the connection without answering, which it does only for
// requests it did not take; one that was written and merely waits for its answer is never sent
// twice, so a link reaches an instance that was frozen for a while at most once.
//
// In the runner, before the window:
//   std::unique_ptr<SingleInstance> instance;
//   if (const auto status = startSingleInstance(app.arguments(), instance)) return *status;
//   ... create the window, then
//   registerStandardServices(registry, app.arguments(), instance.get());
//   connect activationRequested to raising the window.
#pragma once

#include <QDeadlineTimer>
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
  static constexpr int kHandOverTimeoutMs = 5000;
  static constexpr int kMaxConnections = 8;

  // What a launch does after forwardToRunning.
  enum class Launch {
    handedOver,  // the running instance of this user took the request: exit with status 0
    running,     // this is the user's one running instance now: go on
    refused,     // no running instance took the request and this one may not run: exit non-zero,
                 // error() says why
  };

  // `socketPath` is the full path of the local socket (see singleInstanceSocketPlace).
  explicit SingleInstance(QString socketPath, QObject* parent = nullptr);
  ~SingleInstance() override;

  // Call once, before the window exists (it blocks for at most kHandOverTimeoutMs and a little).
  // When another instance of this user holds the lock, hands it the first accepted link of
  // `arguments` (the process arguments, program first): handedOver when it answered, refused when
  // it did not answer in time or a listener of another user sits on the socket. Otherwise this
  // instance takes the lock, listens for later launches and returns running; when it cannot
  // listen it still keeps the lock, so that later launches do not start a second application,
  // and logs why.
  [[nodiscard]] Launch forwardToRunning(const QStringList& arguments);
  // Why forwardToRunning refused, for the user.
  [[nodiscard]] const QString& error() const { return error_; }

  [[nodiscard]] bool isPrimary() const { return server_ != nullptr && server_->isListening(); }
  [[nodiscard]] const QString& socketPath() const { return socketPath_; }
  // How long a command may wait for its answer (remote::kCommandTimeoutMs unless set).
  void setCommandTimeoutMs(int ms) { commandTimeoutMs_ = ms; }
  // How long a launch tries to reach the running instance (kHandOverTimeoutMs unless set).
  void setHandOverTimeoutMs(int ms) { handOverTimeoutMs_ = ms; }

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
  // none: no connection, or closed without an answer, so the request was not taken and may be
  // sent again; late: written but not answered in time, so it must not be sent again.
  enum class Answer { none, ok, refused, foreign, late };
  [[nodiscard]] Answer _send(const std::optional<QString>& link, const QDeadlineTimer& deadline);
  [[nodiscard]] bool _listen();
  void _accept();
  void _takeCommand(QLocalSocket* socket, const QByteArray& line);

  QString socketPath_;
  QString error_;
  std::unique_ptr<QLockFile> lock_;
  std::unique_ptr<QLocalServer> server_;
  int connections_ = 0;
  int commandTimeoutMs_;
  int handOverTimeoutMs_ = kHandOverTimeoutMs;
  quint64 lastCommandId_ = 0;
  std::map<quint64, QPointer<QLocalSocket>> commands_;  // waiting for their answer
};

// The single-instance part of a program's start. Finds the socket's place (or uses `socketPath`
// when given), then hands the launch over or makes `instance` the running one. Returns nullopt
// when this process is to go on as the user's application, with `instance` set; otherwise the
// status to exit with: 0 when the running instance took the request, 1 when there is no safe
// place for the socket or no running instance could take the request (the reason is on stderr
// and in the log).
[[nodiscard]] std::optional<int> startSingleInstance(const QStringList& arguments,
                                                     std::unique_ptr<SingleInstance>& instance,
                                                     const QString& socketPath = {});

}  // namespace karvo::toolkit::services
