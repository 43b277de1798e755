// The secret of the core's local control API: 32 random letters and digits, kept in the secure
// store so that a restarted app can still talk to a core it left running.
#pragma once

#include <qcoro/qcorotask.h>

#include <string>

#include "subscription/secure_items.h"
#include "subscription/subscription_store.h"

namespace karvo {

inline constexpr char kClashSecretKey[] = "clashApiSecret";
inline constexpr size_t kClashSecretLength = 32;

// 32 characters, each drawn uniformly from A-Z, a-z and 0-9 with the OpenSSL generator (by
// rejection sampling, so no character is favoured). Throws std::runtime_error if the generator
// fails.
[[nodiscard]] std::string generateClashSecret();

// The stored secret when it is exactly 32 characters long; otherwise a new one, which is stored.
// A failing store is not reported: the generated secret is returned all the same (the core then
// gets a new secret at the next start-up).
[[nodiscard]] QCoro::Task<std::string> ensureClashSecret(SecureItems& store);
// The same over the subscription store's own item for the secret, the one the command-line tool
// reads to reach the core.
[[nodiscard]] QCoro::Task<std::string> ensureClashSecret(SubscriptionStore& store);

}  // namespace karvo
