// The system resolver as a coroutine and the bounded wait around any lookup.
#include "network/host_lookup.h"

#include <QCoroSignal>
#include <memory>

namespace karvo {
namespace {

QCoro::Task<std::vector<QHostAddress>> systemLookup(std::string host, LookupFamily family) {
  detail::HostInfoReceiver receiver;
  QHostInfo::lookupHost(QString::fromStdString(host), &receiver,
                        [&receiver](const QHostInfo& info) { receiver.receive(info); });
  if (!receiver.info) {
    // The receiver lives in this frame: the answer cannot be delivered after we return, and Qt
    // drops it when the receiver is destroyed.
    co_await qCoro(&receiver, &detail::HostInfoReceiver::received);
  }
  std::vector<QHostAddress> addresses;
  if (receiver.info->error() != QHostInfo::NoError) co_return addresses;
  for (const QHostAddress& address : receiver.info->addresses()) {
    if (family == LookupFamily::ipv6Only && address.protocol() != QAbstractSocket::IPv6Protocol) {
      continue;
    }
    addresses.push_back(address);
  }
  co_return addresses;
}

// Runs the lookup to its end, whenever that is, and settles the outcome if it is still wanted.
QCoro::Task<> deliver(HostLookup lookup, std::string host,
                      QPointer<detail::LookupOutcome> outcome) {
  std::optional<std::vector<QHostAddress>> answer;
  try {
    answer = co_await lookup(std::move(host));
  } catch (...) {
    // A failing lookup, whatever it throws, means "no addresses" to every caller; there is
    // nothing to report.
    answer.reset();
  }
  if (outcome) outcome->settle(std::move(answer));
}

}  // namespace

HostLookup systemHostLookup(LookupFamily family) {
  return [family](std::string host) { return systemLookup(std::move(host), family); };
}

QCoro::Task<std::optional<std::vector<QHostAddress>>> lookupWithin(
    HostLookup lookup, std::string host, std::chrono::milliseconds timeout) {
  auto outcome = std::make_unique<detail::LookupOutcome>();
  // Detached on purpose: the task keeps running after this coroutine gives up on it.
  deliver(std::move(lookup), std::move(host), QPointer<detail::LookupOutcome>(outcome.get()));
  if (!outcome->settled) {
    co_await qCoro(outcome.get(), &detail::LookupOutcome::done, timeout);
  }
  if (!outcome->settled) co_return std::nullopt;
  co_return std::move(outcome->result);
}

}  // namespace karvo
