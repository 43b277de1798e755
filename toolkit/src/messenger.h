// The in-process messenger between the UI and the native plugins. It has two ends: the app end
// and the platform end; a message sent on one end reaches the handler registered for its channel
// on the other. Messages may be sent and replies given from any thread; every handler and every
// reply callback runs on the messenger's (main) thread, one at a time, in the order posted.
#pragma once

#include <QByteArray>
#include <QObject>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

namespace karvo::toolkit {

class Messenger;

// The one-shot answer to a message, given to its handler. Copies share one answer: the first
// send() delivers it, a second send() is a programming error and throws std::logic_error. When the
// last copy goes away unanswered, an empty answer ("not implemented") is delivered so that the
// sender never waits forever. Thread-safe.
class Reply {
 public:
  void send(const QByteArray& answer) const;
  [[nodiscard]] bool answered() const;

 private:
  friend class Messenger;
  struct State;
  explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

using ReplyCallback = std::function<void(const QByteArray& answer)>;
using MessageHandler = std::function<void(const QByteArray& message, const Reply& reply)>;

// One end of the messenger.
class BinaryMessenger {
 public:
  virtual ~BinaryMessenger() = default;
  // Sends `message` to the other end. `onReply`, if given, receives the answer on the main thread;
  // a message to a channel with no handler is answered empty.
  virtual void send(const std::string& channel, const QByteArray& message,
                    ReplyCallback onReply = {}) = 0;
  // Handles messages arriving at this end on `channel`; an empty handler removes it. Main thread.
  virtual void setMessageHandler(const std::string& channel, MessageHandler handler) = 0;
};

class Messenger : public QObject {
  Q_OBJECT
 public:
  explicit Messenger(QObject* parent = nullptr);
  ~Messenger() override;

  BinaryMessenger& app();
  BinaryMessenger& platform();

 private:
  class End;
  void _post(std::function<void()> task);
  void _deliver(End& to, const std::string& channel, const QByteArray& message,
                ReplyCallback onReply);

  std::unique_ptr<End> app_;
  std::unique_ptr<End> platform_;
};

}  // namespace karvo::toolkit
