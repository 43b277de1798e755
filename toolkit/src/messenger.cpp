// In-process messenger with main-thread delivery.
#include "messenger.h"

#include <QMetaObject>
#include <QPointer>
#include <atomic>
#include <stdexcept>

namespace karvo::toolkit {

struct Reply::State {
  std::function<void(std::function<void()>)> post;  // runs a task on the messenger's thread
  ReplyCallback onReply;
  std::atomic<bool> done{false};

  void deliver(const QByteArray& answer) {
    if (!onReply) return;
    post([cb = onReply, answer] { cb(answer); });
  }

  ~State() {
    if (!done.load()) deliver({});
  }
};

void Reply::send(const QByteArray& answer) const {
  if (state_->done.exchange(true)) throw std::logic_error("reply already submitted");
  state_->deliver(answer);
}

bool Reply::answered() const { return state_->done.load(); }

class Messenger::End : public BinaryMessenger {
 public:
  explicit End(Messenger& owner) : owner_(owner) {}
  End* peer = nullptr;
  std::unordered_map<std::string, MessageHandler> handlers;

  void send(const std::string& channel, const QByteArray& message,
            ReplyCallback onReply) override {
    End* to = peer;
    owner_._post([this_owner = &owner_, to, channel, message, onReply = std::move(onReply)] {
      this_owner->_deliver(*to, channel, message, onReply);
    });
  }

  void setMessageHandler(const std::string& channel, MessageHandler handler) override {
    if (handler) {
      handlers[channel] = std::move(handler);
    } else {
      handlers.erase(channel);
    }
  }

 private:
  Messenger& owner_;
};

Messenger::Messenger(QObject* parent)
    : QObject(parent), app_(std::make_unique<End>(*this)), platform_(std::make_unique<End>(*this)) {
  app_->peer = platform_.get();
  platform_->peer = app_.get();
}

Messenger::~Messenger() = default;

BinaryMessenger& Messenger::app() { return *app_; }
BinaryMessenger& Messenger::platform() { return *platform_; }

void Messenger::_post(std::function<void()> task) {
  // Always queued, also from the main thread: answers never arrive inside the call that sent the
  // message, and tasks from every thread keep the order in which they were posted.
  QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
}

void Messenger::_deliver(End& to, const std::string& channel, const QByteArray& message,
                         ReplyCallback onReply) {
  auto state = std::make_shared<Reply::State>();
  QPointer<Messenger> self(this);
  state->post = [self](std::function<void()> task) {
    if (self) self->_post(std::move(task));
  };
  state->onReply = std::move(onReply);
  auto it = to.handlers.find(channel);
  if (it == to.handlers.end()) {
    Reply(state).send({});
    return;
  }
  // Copy: the handler may replace itself while it runs.
  MessageHandler handler = it->second;
  handler(message, Reply(std::move(state)));
}

}  // namespace karvo::toolkit
