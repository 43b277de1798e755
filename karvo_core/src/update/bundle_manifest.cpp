// Bundle manifest check: the signature over the manifest bytes first, then the tree compared entry
// by entry with lstat (links are never followed).
#include "update/bundle_manifest.h"

#include <fcntl.h>
#include <karvo_build_settings.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "update/release_document.h"

namespace karvo {

namespace fs = std::filesystem;

namespace {

constexpr size_t kManifestLimit = 4 * 1024 * 1024;
constexpr size_t kAppInfoLimit = 64 * 1024;

struct Entry {
  std::string type;  // "file", "dir" or "link"
  long long size = 0;
  std::string sha256;
  unsigned mode = 0;
  std::string target;  // links only
};

// Reads a regular file (not through a link) of at most `limit` bytes.
std::optional<std::string> readSmallFile(const fs::path& path, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  struct stat st {};
  bool ok =
      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= limit;
  char buffer[16 * 1024];
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
    ok = text.size() <= limit;
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return text;
}

std::optional<std::string> sha256File(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  char buffer[64 * 1024];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    EVP_DigestUpdate(ctx.get(), buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  static const char* kHex = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

bool verifySignature(const std::string& key, const std::string& message, const std::string& sig) {
  if (key.size() != 32 || sig.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key.data()), 32),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !ctx ||
      EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// A relative path inside the bundle: no empty, "." or ".." segment, not absolute.
bool safeRelative(const std::string& path) {
  if (path.empty() || path.front() == '/') return false;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

// A link target that stays inside the bundle when resolved from the link's folder.
bool linkStaysInside(const std::string& linkPath, const std::string& target) {
  if (target.empty() || target.front() == '/') return false;
  int depth = static_cast<int>(std::count(linkPath.begin(), linkPath.end(), '/'));
  size_t start = 0;
  while (start <= target.size()) {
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

std::optional<std::map<std::string, Entry>> parseEntries(const nlohmann::json& files) {
  if (!files.is_array()) return std::nullopt;
  std::map<std::string, Entry> entries;
  for (const auto& item : files) {
    if (!item.is_object() || !item.contains("path") || !item["path"].is_string() ||
        !item.contains("type") || !item["type"].is_string() || !item.contains("mode") ||
        !item["mode"].is_string()) {
      return std::nullopt;
    }
    Entry entry;
    const std::string path = item["path"];
    entry.type = item["type"];
    const std::string mode = item["mode"];
    if (!safeRelative(path) || path == ".signature" || path.rfind(".signature/", 0) == 0) {
      return std::nullopt;
    }
    if (mode.size() != 4 || mode.find_first_not_of("01234567") != std::string::npos) {
      return std::nullopt;
    }
    entry.mode = static_cast<unsigned>(std::stoul(mode, nullptr, 8));
    if (entry.type == "file") {
      if (!item.contains("size") || !item["size"].is_number_integer() || !item.contains("sha256") ||
          !item["sha256"].is_string()) {
        return std::nullopt;
      }
      entry.size = item["size"];
      entry.sha256 = item["sha256"];
    } else if (entry.type == "link") {
      if (!item.contains("target") || !item["target"].is_string()) return std::nullopt;
      entry.target = item["target"];
      if (!linkStaysInside(path, entry.target)) return std::nullopt;
    } else if (entry.type != "dir") {
      return std::nullopt;
    }
    if (!entries.emplace(path, std::move(entry)).second) return std::nullopt;
  }
  return entries;
}

std::optional<nlohmann::json> readManifest(const fs::path& bundle) {
  const auto text = readSmallFile(bundle / ".signature" / "manifest.json", kManifestLimit);
  if (!text) return std::nullopt;
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  return json;
}

}  // namespace

BundleIdentity pinnedBundleIdentity() {
  return {decodeBase64UrlLoose(settings::releaseSigningKey).value_or(std::string()),
          std::string(settings::appBundleIdentifier), std::string(settings::signingTeamId)};
}

std::string bundleProblem(const fs::path& bundle, const BundleIdentity& identity) {
  struct stat st {};
  if (::lstat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "no bundle folder";
  const auto text = readSmallFile(bundle / ".signature" / "manifest.json", kManifestLimit);
  const auto sig = readSmallFile(bundle / ".signature" / "manifest.sig", 1024);
  if (!text || !sig) return "no signed manifest";
  if (!verifySignature(identity.publicKey, *text, *sig))
    return "manifest signature does not verify";
  auto manifest = nlohmann::json::parse(*text, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) return "manifest is not a JSON object";
  if (manifest.value("identifier", std::string()) != identity.identifier) return "other identifier";
  if (manifest.value("team", std::string()) != identity.team) return "other team";
  auto entries = parseEntries(manifest.contains("files") ? manifest["files"] : nlohmann::json());
  if (!entries) return "manifest file list is malformed";

  // The signature folder holds exactly the two files read above.
  std::set<std::string> seen;
  std::error_code error;
  fs::recursive_directory_iterator it(bundle, fs::directory_options::none, error);
  if (error) return "cannot list the bundle";
  for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) return "cannot list the bundle";
    const std::string path = fs::relative(it->path(), bundle).generic_string();
    struct stat entrySt {};
    if (::lstat(it->path().c_str(), &entrySt) != 0) return "cannot read " + path;
    const unsigned mode = entrySt.st_mode & 07777;
    if (mode & (S_ISUID | S_ISGID | S_IWOTH)) return "unsafe mode on " + path;
    if (path == ".signature") {
      if (!S_ISDIR(entrySt.st_mode)) return "signature folder is not a folder";
      continue;
    }
    if (path.rfind(".signature/", 0) == 0) {
      if (path != ".signature/manifest.json" && path != ".signature/manifest.sig") {
        return "unlisted entry " + path;
      }
      if (!S_ISREG(entrySt.st_mode)) return "signature entry is not a file";
      continue;
    }
    const auto found = entries->find(path);
    if (found == entries->end()) return "unlisted entry " + path;
    const Entry& entry = found->second;
    seen.insert(path);
    if (entry.type == "dir") {
      if (!S_ISDIR(entrySt.st_mode) || mode != entry.mode) return "changed entry " + path;
    } else if (entry.type == "file") {
      if (!S_ISREG(entrySt.st_mode) || mode != entry.mode || entrySt.st_size != entry.size ||
          sha256File(it->path()) != entry.sha256) {
        return "changed entry " + path;
      }
    } else {
      if (!S_ISLNK(entrySt.st_mode)) return "changed entry " + path;
      const auto target = fs::read_symlink(it->path(), error);
      if (error || target.string() != entry.target) return "changed entry " + path;
    }
  }
  if (seen.size() != entries->size()) return "missing entry";
  return {};
}

std::optional<long long> bundleBuild(const fs::path& bundle) {
  const auto manifest = readManifest(bundle);
  const auto info = readSmallFile(bundle / "bin" / "app-info.json", kAppInfoLimit);
  if (!manifest || !info) return std::nullopt;
  const auto json = nlohmann::json::parse(*info, nullptr, false);
  if (json.is_discarded() || !json.is_object() || !json.contains("build") ||
      !json["build"].is_string()) {
    return std::nullopt;
  }
  const std::string build = json["build"];
  if (build.empty() || build.size() > 18 ||
      build.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  if (manifest->value("build", std::string()) != build) return std::nullopt;
  return std::stoll(build);
}

}  // namespace karvo
