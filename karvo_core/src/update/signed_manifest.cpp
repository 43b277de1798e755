// Signed bundle manifest: the signature over the exact manifest bytes is checked before a byte of
// them is parsed.
#include "update/signed_manifest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>

namespace karvo {

namespace {

bool verifySignature(const std::string& key, const std::string& message, const std::string& sig) {
  // The lengths are checked first because the key call below reads exactly 32 bytes from the
  // string.
  if (key.size() != 32 || sig.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key.data()), 32),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so the digest argument stays null and the message is passed
  // whole in one call, not through updates.
  if (!pkey || !ctx ||
      EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// A link target that stays inside the bundle when resolved from the link's folder.
bool linkStaysInside(const std::string& linkPath, const std::string& target) {
  if (target.empty() || target.front() == '/') return false;
  // Counts the folders above the link: "Lib/a/cur" starts at 2. The target "../../x" then goes 1,
  // 0, 1 and passes, while "../../../x" reaches -1 and is refused, whatever follows.
  int depth = static_cast<int>(std::count(linkPath.begin(), linkPath.end(), '/'));
  size_t start = 0;
  while (start <= target.size()) {
    // min turns npos into the text's length, so the last segment is handled like the others and
    // the next start lies past the end.
    const size_t end = std::min(target.find('/', start), target.size());
    const std::string segment = target.substr(start, end - start);
    if (segment == "..") {
      if (--depth < 0) return false;
    } else if (!segment.empty() && segment != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

// Reads the list into a map by path. One bad item rejects the whole list, so a caller never gets a
// partly read manifest.
std::optional<BundleManifest> parseFiles(const nlohmann::json& files) {
  if (!files.is_array()) return std::nullopt;
  BundleManifest manifest;
  for (const auto& item : files) {
    // Presence and type are tested before any read, because operator[] on a const json needs an
    // existing key and converting a wrong type throws.
    if (!item.is_object() || !item.contains("path") || !item["path"].is_string() ||
        !item.contains("type") || !item["type"].is_string() || !item.contains("mode") ||
        !item["mode"].is_string()) {
      return std::nullopt;
    }
    ManifestEntry entry;
    const std::string path = item["path"];
    const std::string type = item["type"];
    const std::string mode = item["mode"];
    // The prefix is tested with its slash, so a name such as ".signatures" is still accepted.
    if (!safeRelativePath(path) || path == ".signature" || path.rfind(".signature/", 0) == 0) {
      return std::nullopt;
    }
    // Exactly four octal digits, so stoul cannot throw and the result is at most 07777: "0755"
    // gives 493.
    if (mode.size() != 4 || mode.find_first_not_of("01234567") != std::string::npos) {
      return std::nullopt;
    }
    entry.mode = static_cast<unsigned>(std::stoul(mode, nullptr, 8));
    if (type == "file") {
      if (!item.contains("size") || !item["size"].is_number_integer() || !item.contains("sha256") ||
          !item["sha256"].is_string()) {
        return std::nullopt;
      }
      entry.type = ManifestEntry::Type::file;
      // An unsigned number beyond the signed range turns negative here, 2^64-1 into -1, and the
      // range check below refuses it.
      entry.size = item["size"].get<long long>();
      entry.sha256 = item["sha256"];
      // The sum below stays far from overflow: no file may claim more than 1 TiB.
      if (entry.size < 0 || entry.size > (1LL << 40)) return std::nullopt;
      // The text is at most 2^22 bytes, so it holds fewer than 2^22 entries of at most 2^40 bytes
      // each, and the sum stays below 2^62.
      manifest.totalFileBytes += entry.size;
    } else if (type == "link") {
      if (!item.contains("target") || !item["target"].is_string()) return std::nullopt;
      entry.type = ManifestEntry::Type::link;
      entry.target = item["target"];
      if (!linkStaysInside(path, entry.target)) return std::nullopt;
    } else if (type == "dir") {
      entry.type = ManifestEntry::Type::dir;
    } else {
      return std::nullopt;
    }
    // emplace does not overwrite; it reports false for a path already listed, which rejects the
    // manifest.
    if (!manifest.entries.emplace(path, std::move(entry)).second) return std::nullopt;
  }
  return manifest;
}

}  // namespace

bool safeRelativePath(const std::string& path) {
  if (path.empty() || path.front() == '/') return false;
  size_t start = 0;
  // The "<=" gives a trailing slash its own round: "a/" yields "a" and then an empty segment,
  // which is refused.
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment(path.data() + start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

std::optional<BundleManifest> verifiedManifest(const std::string& text, const std::string& sig,
                                               const BundleIdentity& identity,
                                               std::string& problem) {
  if (text.size() > kManifestLimit || sig.size() > kManifestSignatureLimit) {
    problem = "manifest too large";
    return std::nullopt;
  }
  if (!verifySignature(identity.publicKey, text, sig)) {
    problem = "manifest signature does not verify";
    return std::nullopt;
  }
  // The false argument turns off exceptions, so broken text comes back as a discarded value.
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    problem = "manifest is not a JSON object";
    return std::nullopt;
  }
  const auto textMember = [&json](const char* name) {
    const auto it = json.find(name);
    // A missing member and one that is not text both read as empty. For the identifier and team
    // that is then compared like any other value; build is passed on empty.
    return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (textMember("identifier") != identity.identifier) {
    problem = "other identifier";
    return std::nullopt;
  }
  if (textMember("team") != identity.team) {
    problem = "other team";
    return std::nullopt;
  }
  // Without a "files" member a null value goes in, which parseFiles refuses because it is not an
  // array.
  auto manifest = parseFiles(json.contains("files") ? json["files"] : nlohmann::json());
  if (!manifest) {
    problem = "manifest file list is malformed";
    return std::nullopt;
  }
  manifest->build = textMember("build");
  return manifest;
}

}  // namespace karvo
