// The device identifier sent with every catalog request: a random version-4 UUID, made once and
// kept in the subscription store.
#pragma once

#include <qcoro/qcorotask.h>

#include <string>

namespace karvo {

class SubscriptionStore;

// A fresh identifier: 16 bytes from the cryptographically secure generator, version 4 and the
// RFC 4122 variant, in lower-case 8-4-4-4-12 hexadecimal text.
[[nodiscard]] std::string generateDeviceId();

// The stored identifier; when there is none, a new one, stored. When the store fails, the one
// made in this call (or a fresh one) is used for this run without being stored, so the next
// start tries again. Never raises a store error, and never writes the identifier to a log.
QCoro::Task<std::string> ensureDeviceId(SubscriptionStore& store);

}  // namespace karvo
