// The development build settings pin exactly the public halves of the keys in testing/keys/, so a
// regenerated key cannot silently leave the settings behind.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <karvo_build_settings.h>
#include <memory>
#include <ostrel_build_settings.h>
#include <string>
#include <vector>

namespace {

// The caller owns the key. A file that cannot be opened or parsed gives a null pointer, which the
// tests stop on with ASSERT_TRUE before using it.
std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> loadKey(const std::string& name) {
  const std::string path = std::string(KARVO_SOURCE_DIR) + "/testing/keys/" + name;
  FILE* f = std::fopen(path.c_str(), "r");
  EXPECT_NE(f, nullptr) << path;
  EVP_PKEY* key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  return {key, EVP_PKEY_free};
}

std::string base64(const unsigned char* data, size_t n, bool url) {
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
  // terminating zero: 32 bytes need 4 * 11 + 1 = 45. The returned length, 44, leaves the zero out.
  std::vector<unsigned char> out(4 * ((n + 2) / 3) + 1);
  int len = EVP_EncodeBlock(out.data(), data, static_cast<int>(n));
  std::string s(reinterpret_cast<char*>(out.data()), static_cast<size_t>(len));
  if (url) {
    // The URL form swaps two characters and drops the padding, so 32 bytes end up as 43
    // characters.
    for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!s.empty() && s.back() == '=') s.pop_back();
  }
  return s;
}

std::string rawPublic(EVP_PKEY* key, bool url) {
  unsigned char raw[32];
  // On input `n` is the buffer's capacity, on return the key's length.
  size_t n = sizeof raw;
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(key, raw, &n), 1);
  return base64(raw, n, url);
}

TEST(DevelopmentSettings, PinThePublicHalvesOfTheTestKeys) {
  auto catalog = loadKey("catalog-signing.pem");
  ASSERT_TRUE(catalog);
  unsigned char point[65];
  size_t n = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(catalog.get(), "encoded-pub-key", point, sizeof point,
                                            &n),
            1);
  // An uncompressed point is one format byte followed by X and Y of 32 bytes each, hence the
  // offsets 1 and 33 below.
  ASSERT_EQ(n, 65u);
  EXPECT_EQ(base64(point + 1, 32, true), karvo::settings::catalogKeyX);
  EXPECT_EQ(base64(point + 33, 32, true), karvo::settings::catalogKeyY);

  auto update = loadKey("update-signing.pem");
  ASSERT_TRUE(update);
  EXPECT_EQ(rawPublic(update.get(), true), karvo::settings::updateKey);
  EXPECT_EQ(karvo::settings::updateKey, ostrel::settings::updateKey);

  auto core = loadKey("core-signing.pem");
  ASSERT_TRUE(core);
  // Unlike the other keys, this one is pinned in standard base64 with padding.
  EXPECT_EQ(rawPublic(core.get(), false), ostrel::settings::coreSigningKey);
}

}  // namespace
