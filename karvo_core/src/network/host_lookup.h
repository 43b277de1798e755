// Name lookups for the network knowledge of a built profile: an injectable lookup function, the
// system resolver behind it by default, and a bounded wait for one answer.
#pragma once

#include <QCoroTask>
#include <QHostAddress>
#include <QHostInfo>
#include <QObject>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace karvo {

// Looks up a host name; the answer's addresses in the resolver's order. May throw or never
// finish: callers wait through lookupWithin, which bounds both.
using HostLookup = std::function<QCoro::Task<std::vector<QHostAddress>>(std::string host)>;

enum class LookupFamily { any, ipv6Only };

// The system resolver (QHostInfo, which runs getaddrinfo on Qt's lookup threads, so the event
// loop never blocks). ipv6Only keeps only the IPv6 answers. A failed lookup gives no addresses.
[[nodiscard]] HostLookup systemHostLookup(LookupFamily family = LookupFamily::any);

// Runs lookup(host) and waits at most `timeout` for it. None when the time runs out or the
// lookup throws. A lookup still running at the deadline is left to finish on its own and its
// answer is dropped.
[[nodiscard]] QCoro::Task<std::optional<std::vector<QHostAddress>>> lookupWithin(
    HostLookup lookup, std::string host, std::chrono::milliseconds timeout);

namespace detail {

// The answer of one lookup, settled once; `done` tells the waiting coroutine.
class LookupOutcome : public QObject {
  Q_OBJECT
 public:
  void settle(std::optional<std::vector<QHostAddress>> answer) {
    if (settled) return;
    settled = true;
    result = std::move(answer);
    emit done();
  }

  bool settled = false;
  std::optional<std::vector<QHostAddress>> result;

 signals:
  void done();
};

// Receives one QHostInfo answer on the event loop's thread.
class HostInfoReceiver : public QObject {
  Q_OBJECT
 public:
  void receive(const QHostInfo& answer) {
    info = answer;
    emit received();
  }

  std::optional<QHostInfo> info;

 signals:
  void received();
};

}  // namespace detail
}  // namespace karvo
