// Generating and keeping the control-API secret.
#include "state/clash_secret.h"

#include <openssl/rand.h>

#include <QDebug>
#include <array>
#include <stdexcept>
#include <string_view>

namespace karvo {
namespace {

// 62 characters. The rejection limit in generateClashSecret must stay a multiple of this count
// that fits in a byte, so change the two together.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace

std::string generateClashSecret() {
  // 62 * 4 = 248: bytes of 248 and above are drawn again, so each character is equally likely.
  constexpr unsigned kLimit = 248;
  std::string secret;
  secret.reserve(kClashSecretLength);
  std::array<unsigned char, 64> bytes{};
  // One round draws 64 bytes, of which about 62 pass on average, so a second round is rarely
  // needed for 32 characters.
  while (secret.size() < kClashSecretLength) {
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
      throw std::runtime_error("clash secret: the secure random generator failed");
    }
    for (const unsigned char byte : bytes) {
      // Byte 247 is kept and gives 247 % 62 = 61, the final "9"; byte 248 would wrap to "A" and
      // favour the start of the alphabet, so it is dropped.
      if (byte >= kLimit) continue;
      secret.push_back(kAlphabet[byte % kAlphabet.size()]);
      if (secret.size() == kClashSecretLength) break;
    }
  }
  return secret;
}

QCoro::Task<std::string> ensureClashSecret(SecureItems& store) {
  // Stays empty after a failed read just as for a missing item, so both cases go on to a new
  // secret.
  std::optional<std::string> stored;
  try {
    stored = co_await store.read(kClashSecretKey);
  } catch (const std::exception& error) {
    // The secret is still usable for this run; the next start-up tries the store again.
    qDebug() << "clash secret: read failed:" << error.what();
  }
  if (stored && stored->size() == kClashSecretLength) co_return *stored;
  // Outside the try blocks on purpose of scope: a failing random generator reaches the caller as
  // an exception, while store failures are only logged.
  std::string secret = generateClashSecret();
  try {
    co_await store.write(kClashSecretKey, secret, ItemAccess::afterFirstUnlock);
  } catch (const std::exception& error) {
    qDebug() << "clash secret: write failed:" << error.what();
  }
  co_return secret;
}

QCoro::Task<std::string> ensureClashSecret(SubscriptionStore& store) {
  std::optional<std::string> stored;
  // Both the call and the wait are inside the try, so an exception from either counts as a failed
  // read.
  try {
    auto read = store.readClashSecret();
    stored = co_await read;
  } catch (const std::exception& error) {
    qDebug() << "clash secret: read failed:" << error.what();
  }
  if (stored && stored->size() == kClashSecretLength) co_return *stored;
  std::string secret = generateClashSecret();
  // A failed write is only logged; the caller still gets the new secret, which then lasts for this
  // run alone.
  try {
    auto write = store.writeClashSecret(secret);
    co_await write;
  } catch (const std::exception& error) {
    qDebug() << "clash secret: write failed:" << error.what();
  }
  co_return secret;
}

}  // namespace karvo
