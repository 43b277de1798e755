// Staging of the compiled direct-range rule sets: stamps, the compile through the core, and the
// replacement of each file through a rename.
#include "direct_rule_set.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "housekeeping.h"
#include "os_error.h"
#include "policy/check_config.h"
#include "unique_fd.h"

namespace ostrel {
namespace detail {
// Defined in the source generated from the app's direct-range list at build time.
extern const char kRuDirectText[];
extern const std::size_t kRuDirectTextSize;
extern const char kRuDirectTextSha256[];
}  // namespace detail

namespace {

// Raised whenever the source written for the core changes, so that files made the old way are
// made again.
constexpr std::string_view kStampFormat = "direct-ranges 1";
// Names of the temporary files in the folder; whatever starts so is a leftover.
constexpr std::string_view kTempPrefix = ".direct-";
constexpr mode_t kFileMode = 0644;

std::string hex(const unsigned char* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0xf]);
  }
  return out;
}

// SHA-256 of the file in hex. The core is copied afresh at every start, so its times and inode
// say nothing; its content does.
Result<std::string> fileSha256(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return pathError("open", path, errno);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Error("sha-256 unavailable");
  }
  std::array<unsigned char, 65536> buf{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError("read", path, errno);
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md.data(), &size) != 1) return Error("sha-256 failed");
  return hex(md.data(), size);
}

// The file's whole content when it is a regular file (not followed through a link) of at most
// 4 KiB; empty otherwise.
std::string smallFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return {};
  std::string out;
  char buf[4097];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > 4096) return {};
  }
  return out;
}

// The staged file may stay: ours, not a link, readable by the core and nobody's to change, and
// made from the same inputs.
bool current(const std::string& path, const std::string& stamp) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != kFileMode) {
    return false;
  }
  return smallFile(path + ".stamp") == stamp;
}

// The compile source: one rule matching any of the prefixes. The list holds address prefixes
// only (the build refuses any other character), so no prefix needs escaping.
std::string sourceText(std::string_view list, bool withIpv6) {
  std::string out;
  out.reserve(list.size() + list.size() / 8 + 64);
  out.append(R"({"version":2,"rules":[{"ip_cidr":[)");
  bool first = true;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find('\n', start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view prefix = list.substr(start, end - start);
    start = end + 1;
    if (prefix.empty() || (!withIpv6 && prefix.find(':') != std::string_view::npos)) continue;
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out.append(prefix);
    out.push_back('"');
  }
  out.append("]}]}");
  return out;
}

// A new empty file in `dir` named kTempPrefix + `kind` + a random part; returns its path.
Result<std::string> tempFile(const std::string& dir, std::string_view kind) {
  std::string pattern = dir + "/" + std::string(kTempPrefix) + std::string(kind) + "-XXXXXX";
  UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd.valid()) return pathError("create", pattern, errno);
  return pattern;
}

MaybeError writeAll(const std::string& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return pathError("open", path, errno);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError("write", path, errno);
    done += static_cast<size_t>(n);
  }
  if (const int err = fd.reset(); err != 0) return pathError("close", path, err);
  return std::nullopt;
}

// The compiled output is a binary rule set of ours; made readable for the core, flushed.
MaybeError settleOutput(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return pathError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return pathError("stat", path, errno);
  char magic[3] = {};
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      ::pread(fd.get(), magic, sizeof magic, 0) != sizeof magic ||
      std::string_view(magic, sizeof magic) != "SRS") {
    return Error(path + " is not a binary rule set the core wrote");
  }
  if (::fchmod(fd.get(), kFileMode) != 0) return pathError("chmod", path, errno);
  if (::fsync(fd.get()) != 0) return pathError("sync", path, errno);
  return std::nullopt;
}

MaybeError compile(const std::string& core, const std::string& dir, const std::string& path,
                   std::string_view list, bool withIpv6) {
  Result<std::string> source = tempFile(dir, "source");
  if (!source) return source.error();
  struct Remover {
    std::string path;
    ~Remover() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } sourceGone{source.value()}, outputGone{};
  if (MaybeError e = writeAll(source.value(), sourceText(list, withIpv6))) return e;
  Result<std::string> output = tempFile(dir, "output");
  if (!output) return output.error();
  outputGone.path = output.value();
  if (MaybeError e = runTool({core, "rule-set", "compile", "-o", output.value(), source.value()})) {
    return Error::wrap(core + " rule-set compile", *e);
  }
  if (MaybeError e = settleOutput(output.value())) return e;
  if (::rename(output.value().c_str(), path.c_str()) != 0) {
    return pathError("rename", output.value(), errno);
  }
  outputGone.path.clear();
  return std::nullopt;
}

void removeLeftovers(const std::string& dir) {
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> d(::opendir(dir.c_str()));
  if (!d) return;
  while (const dirent* entry = ::readdir(d.get())) {
    const std::string_view name(entry->d_name);
    if (name.substr(0, kTempPrefix.size()) == kTempPrefix) {
      ::unlinkat(::dirfd(d.get()), entry->d_name, 0);
    }
  }
}

}  // namespace

std::vector<std::string> directRuleSetPaths(const std::string& dir) {
  return {dir + "/" + std::string(kDirectIpv4RuleSet), dir + "/" + std::string(kDirectDualRuleSet)};
}

Result<std::vector<std::string>> stageDirectRuleSets(const std::string& core,
                                                     const std::string& dir) {
  return stageDirectRuleSets(core, dir,
                             std::string_view(detail::kRuDirectText, detail::kRuDirectTextSize),
                             detail::kRuDirectTextSha256);
}

Result<std::vector<std::string>> stageDirectRuleSets(const std::string& core,
                                                     const std::string& dir,
                                                     std::string_view list,
                                                     std::string_view listSha256) {
  if (MaybeError e = ensureOwnedDir(dir)) return *e;
  removeLeftovers(dir);
  Result<std::string> coreSha256 = fileSha256(core);
  if (!coreSha256) return coreSha256.error();
  const std::vector<std::string> paths = directRuleSetPaths(dir);
  for (size_t i = 0; i < paths.size(); ++i) {
    const bool withIpv6 = i == 1;
    std::string stamp(kStampFormat);
    stamp.append(withIpv6 ? "\nipv4 ipv6" : "\nipv4");
    stamp.append("\nlist ").append(listSha256);
    stamp.append("\ncore ").append(coreSha256.value()).push_back('\n');
    if (current(paths[i], stamp)) continue;
    // The stamp goes first, so that a file replaced without its new stamp is never taken for
    // current.
    if (::unlink((paths[i] + ".stamp").c_str()) != 0 && errno != ENOENT) {
      return pathError("remove", paths[i] + ".stamp", errno);
    }
    if (MaybeError e = compile(core, dir, paths[i], list, withIpv6)) {
      return Error::wrap("stage " + paths[i], *e);
    }
    if (MaybeError e = replaceFile(paths[i] + ".stamp", stamp)) {
      return Error::wrap("stage " + paths[i], *e);
    }
  }
  return paths;
}

}  // namespace ostrel
