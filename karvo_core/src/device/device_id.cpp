// Device identifier generation and first-use storage.
#include "device/device_id.h"

#include <openssl/rand.h>

#include <QDebug>
#include <array>
#include <optional>
#include <stdexcept>

#include "subscription/subscription_store.h"

namespace karvo {

std::string generateDeviceId() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("device id: the secure random generator failed");
  }
  // The high four bits become the version, 0100: 0xA7 turns into 0x47.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  // The top two bits become the variant, 10: 0xFF turns into 0xBF.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens go before these bytes: 32 digits and 4 hyphens fill the 36 reserved characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
  }
  return text;
}

QCoro::Task<std::string> ensureDeviceId(SubscriptionStore& store) {
  // Declared outside the try so that an identifier whose write failed is still there after the
  // catch.
  std::optional<std::string> generated;
  try {
    auto stored = co_await store.readDeviceId();
    if (stored) co_return *stored;
    generated = generateDeviceId();
    co_await store.writeDeviceId(*generated);
    co_return *generated;
  } catch (const SubscriptionStoreException& error) {
    // The message names the operation and the error's kind only, never the identifier.
    qWarning().noquote() << "device id: not stored this run:" << error.what();
  }
  // Reached only after a store error: a failed read left nothing generated, so a fresh identifier
  // is made; a failure of the random generator still propagates.
  co_return generated ? *generated : generateDeviceId();
}

}  // namespace karvo
