// Secure items in the platform keychain through QtKeychain: the login keychain on macOS, the
// Secret Service (gnome-keyring, KWallet) on Linux. Every item lives under one service name.
#pragma once

#include <QString>

#include "subscription/secure_items.h"

namespace karvo {

// The service name the app's items are stored under: the app's bundle identifier.
[[nodiscard]] QString defaultKeychainServiceName();

class KeychainSecureItems final : public SecureItems {
 public:
  explicit KeychainSecureItems(QString service = defaultKeychainServiceName());

  [[nodiscard]] const QString& service() const noexcept { return _service; }

  QCoro::Task<std::optional<std::string>> read(std::string key) override;
  // QtKeychain offers no access classes: on Linux the Secret Service has none, and on macOS the
  // library writes every item with the keychain's default class (readable while unlocked). The
  // access class is therefore not applied by this implementation.
  QCoro::Task<> write(std::string key, std::string value, ItemAccess access) override;
  QCoro::Task<> remove(std::string key) override;

 private:
  QString _service;
};

}  // namespace karvo
