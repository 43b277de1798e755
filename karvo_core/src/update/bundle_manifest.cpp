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

// Answers two questions about a bundle on disk: whether it is what its signed manifest lists, and
// which build it is. bundleProblem reads the manifest and signature, has them verified against the
// identity, and then walks the folder, marking off the listed entries it meets. bundleBuild reads
// the manifest again on its own and does not look at the signature, so a caller who needs a signed
// answer has to run bundleProblem as well.
constexpr size_t kAppInfoLimit = 64 * 1024;

// Reads a regular file (not through a link) of at most `limit` bytes.
std::optional<std::string> readSmallFile(const fs::path& path, size_t limit) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a link. fstat then asks about
  // the opened file itself, so replacing the name between the two calls does not change what is
  // read.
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
    // The file may grow after fstat, so the limit is held against the bytes actually read as well.
    ok = text.size() <= limit;
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return text;
}

// Reads in pieces of 64 KiB, so memory use does not grow with the file. A failed open or read
// gives none, which bundleProblem counts as a changed entry because an empty optional differs from
// any string.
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

std::optional<nlohmann::json> readManifest(const fs::path& bundle) {
  const auto text = readSmallFile(bundle / ".signature" / "manifest.json", kManifestLimit);
  if (!text) return std::nullopt;
  // With exceptions switched off, a parse error gives a discarded value instead of throwing.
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
  const auto sig =
      readSmallFile(bundle / ".signature" / "manifest.sig", kManifestSignatureLimit);
  if (!text || !sig) return "no signed manifest";
  std::string problem;
  const auto manifest = verifiedManifest(*text, *sig, identity, problem);
  if (!manifest) return problem;
  const auto* entries = &manifest->entries;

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
    // A manifest cannot hold its own digest, so the signature folder and its files are checked by
    // name, apart from the listed entries.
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
    const ManifestEntry& entry = found->second;
    seen.insert(path);
    if (entry.type == ManifestEntry::Type::dir) {
      if (!S_ISDIR(entrySt.st_mode) || mode != entry.mode) return "changed entry " + path;
    } else if (entry.type == ManifestEntry::Type::file) {
      // The tests run from cheap to costly: the file is read and hashed only when type, mode and
      // size already match.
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
  // A path enters seen only after it was found in the manifest, so equal counts mean that no
  // listed entry is missing. With 12 listed and 11 seen, one did not turn up.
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
  // At most 18 digits keep stoll in range, as 999999999999999999 is below the 64-bit maximum of
  // 9223372036854775807. Signs, spaces and an empty text are turned away here too, so stoll has
  // nothing to throw on.
  if (build.empty() || build.size() > 18 ||
      build.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  // Compared as text, so 042 and 42 differ. A manifest without a build yields the empty string,
  // which cannot equal the non-empty build checked above.
  if (manifest->value("build", std::string()) != build) return std::nullopt;
  return std::stoll(build);
}

}  // namespace karvo
