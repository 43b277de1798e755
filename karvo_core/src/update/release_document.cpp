// Release document check: base64url, Ed25519 over the payload bytes, then the payload rules.
#include "update/release_document.h"

#include <karvo_build_settings.h>
#include <openssl/evp.h>

#include <QUrl>
#include <memory>
#include <regex>

namespace karvo {

namespace {

// Returns true only for a valid signature over exactly these message bytes. Wrong lengths, a key
// OpenSSL rejects and a failed allocation all give the same false, so the caller needs just one
// check.
bool verifyEd25519(const std::string& publicKey, const std::string& message,
                   const std::string& signature) {
  // Must come first: the key call below is told to read 32 bytes whatever the string holds, so a
  // shorter key would be read past its end.
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(publicKey.data()), 32),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses a digest
  // named here.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // Compared with 1 because OpenSSL reports a mismatch as 0 and other errors possibly as negative
  // values, which would count as true in a plain test.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

bool usableAddress(const ReleaseJson& element) {
  if (!element.is_string()) return false;
  const QUrl url(QString::fromStdString(element.get<std::string>()), QUrl::StrictMode);
  return url.isValid() && url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 &&
         !url.host().isEmpty();
}

}  // namespace

// Built on the first call and shared afterwards. If the configured key does not decode, the map
// stays empty and verifyReleaseDocument finds no key for any kid.
const UpdateKeys& pinnedUpdateKeys() {
  static const UpdateKeys keys = [] {
    UpdateKeys result;
    if (auto raw = decodeBase64UrlLoose(settings::updateKey)) {
      result.emplace(std::string(settings::updateKeyKid), *raw);
    }
    return result;
  }();
  return keys;
}

// Decodes the URL-safe alphabet with or without trailing "=". Any other character, including "+",
// "/" and whitespace, fails the whole text.
std::optional<std::string> decodeBase64UrlLoose(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A single character left over after groups of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned int buffer = 0;
  int bits = 0;
  for (char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z') {
      value = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      value = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      value = c - '0' + 52;
    } else if (c == '-') {
      value = 62;
    } else if (c == '_') {
      value = 63;
    } else {
      return std::nullopt;
    }
    // Bits already written out drift upwards and are masked off by 0xFF; the unsigned type keeps
    // that overflow well defined. For "TWE" the values 19, 22, 4 give 1238 >> 4 = 77 ("M"), then
    // 79236 >> 2 = 19809, whose low byte is 97 ("a"). The last 2 bits are dropped.
    buffer = (buffer << 6) | static_cast<unsigned int>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

std::optional<ReleaseInfo> verifyReleaseDocument(const ReleaseJson& document,
                                                 const UpdateKeys& keys) {
  if (!document.is_object()) return std::nullopt;
  const auto kid = document.find("kid");
  const auto payload = document.find("payload");
  const auto sig = document.find("sig");
  if (kid == document.end() || payload == document.end() || sig == document.end() ||
      !kid->is_string() || !payload->is_string() || !sig->is_string()) {
    return std::nullopt;
  }
  const auto key = keys.find(kid->get<std::string>());
  if (key == keys.end()) return std::nullopt;
  const auto payloadBytes = decodeBase64UrlLoose(payload->get<std::string>());
  const auto signature = decodeBase64UrlLoose(sig->get<std::string>());
  if (!payloadBytes || !signature) return std::nullopt;
  // The signature covers the decoded bytes, not the base64url text, and the same bytes are parsed
  // below. Keep this ahead of the parse so that unsigned content is not interpreted.
  if (!verifyEd25519(key->second, *payloadBytes, *signature)) return std::nullopt;
  // nlohmann's parser refuses ill-formed UTF-8 inside strings; outside strings any byte that is
  // not JSON is a syntax error, so a successful parse implies valid UTF-8 text.
  ReleaseJson value = ReleaseJson::parse(*payloadBytes, nullptr, false);
  // With exceptions switched off in the parse call, a syntax error shows up only as a discarded
  // value.
  if (value.is_discarded()) return std::nullopt;
  return parseReleasePayload(value);
}

// One malformed platform entry rejects the whole payload, even when it is for another platform.
std::optional<ReleaseInfo> parseReleasePayload(const ReleaseJson& value) {
  if (!value.is_object()) return std::nullopt;
  const auto schema = value.find("schema");
  const auto minBuild = value.find("minBuild");
  const auto platforms = value.find("platforms");
  if (schema == value.end() || !schema->is_number() || *schema != 1) return std::nullopt;
  if (minBuild == value.end() || !minBuild->is_number_integer()) return std::nullopt;
  if (platforms == value.end() || !platforms->is_object()) return std::nullopt;
  ReleaseInfo info;
  info.minBuild = minBuild->get<long long>();
  for (const auto& [name, entry] : platforms->items()) {
    auto release = parsePlatform(entry);
    if (!release) return std::nullopt;
    // A well-formed entry without a usable address is left out, so appUpdate treats that platform
    // as not listed.
    if (!release->urls.empty()) info.platforms.insert_or_assign(name, std::move(*release));
  }
  return info;
}

std::optional<PlatformRelease> parsePlatform(const ReleaseJson& value) {
  static const std::regex kHex("^[0-9a-f]{64}$");
  if (!value.is_object()) return std::nullopt;
  const auto version = value.find("version");
  const auto build = value.find("build");
  const auto size = value.find("size");
  const auto sha256 = value.find("sha256");
  const auto urls = value.find("urls");
  const auto notes = value.find("notes");
  if (version == value.end() || !version->is_string()) return std::nullopt;
  if (build == value.end() || !build->is_number_integer()) return std::nullopt;
  if (size == value.end() || !size->is_number_integer() || size->get<long long>() <= 0) {
    return std::nullopt;
  }
  if (sha256 == value.end() || !sha256->is_string() ||
      !std::regex_match(sha256->get<std::string>(), kHex)) {
    return std::nullopt;
  }
  if (urls == value.end() || !urls->is_array()) return std::nullopt;
  // Only the type of the notes is checked here; their content is not copied into the result.
  if (notes != value.end() && !notes->is_null() && !notes->is_object()) return std::nullopt;
  PlatformRelease release;
  release.version = version->get<std::string>();
  release.build = build->get<long long>();
  release.size = size->get<long long>();
  release.sha256 = sha256->get<std::string>();
  for (const auto& element : *urls) {
    // An unusable address is skipped rather than failing the entry, so the list may end up empty.
    if (usableAddress(element)) release.urls.push_back(element.get<std::string>());
  }
  return release;
}

// The two results are judged separately: build 120 against release 130 and minBuild 125 gets an
// offer that is required, while build 127 gets the same offer as optional.
AppUpdate appUpdate(const std::optional<ReleaseJson>& document, const UpdateContext& context,
                    const UpdateKeys& keys) {
  if (context.storeBuild) return {};
  if (context.appBuild <= 0 || !document) return {};
  const auto info = verifyReleaseDocument(*document, keys);
  if (!info) return {};
  if (context.releasePlatform.empty()) return {};
  const auto entry = info->platforms.find(context.releasePlatform);
  // An unlisted platform returns before minBuild is compared, so no update is required where none
  // is on offer.
  if (entry == info->platforms.end()) return {};
  AppUpdate result;
  if (context.appBuild < entry->second.build) result.release = entry->second;
  result.required = context.appBuild < info->minBuild;
  return result;
}

UpdateContext buildUpdateContext() {
  // The values are matched by position, so their order must follow UpdateContext.
  return {settings::appBuild, settings::storeBuild, std::string(settings::releasePlatform)};
}

}  // namespace karvo
