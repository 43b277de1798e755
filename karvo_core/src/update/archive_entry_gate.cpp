// Archive entry gate. A member is judged on its header alone before it is written; its data is
// then counted against the size the manifest lists and hashed on the way, so a refusal comes at
// the first byte too many, never after the whole member was read.
#include "update/archive_entry_gate.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>

namespace karvo {

namespace {

// Checks a release archive in one forward pass, holding no member's content in memory except that
// of the two signature files. For each member, admit judges the header, data feeds the running
// hash and fileDone settles the digest; finish then looks for listed entries that did not come.
// Ending the second signature file sets _manifest, which from then on decides what is admitted and
// how far streamLimit reaches. A refusal sticks: these calls must come in that order, and after
// one refusal they all report the archive as refused.
constexpr const char* kManifestPath = ".signature/manifest.json";
constexpr const char* kSignaturePath = ".signature/manifest.sig";
// Headers (long names take extra ones), padding to whole blocks and the end-of-archive records.
constexpr long long kOverheadPerEntry = 16 * 1024;
constexpr long long kOverheadFixed = 64 * 1024;

const char* typeName(ArchiveMember::Type type) {
  switch (type) {
    case ArchiveMember::Type::file:
      return "file";
    case ArchiveMember::Type::dir:
      return "folder";
    case ArchiveMember::Type::symlink:
      return "link";
    case ArchiveMember::Type::hardlink:
      return "hard link";
    case ArchiveMember::Type::other:
      break;
  }
  return "special file";
}

// The path below the top folder, or none when the member lies elsewhere. Trailing slashes (folders)
// are dropped; everything else must already be in its plain form.
std::optional<std::string> belowTop(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::string top = ArchiveEntryGate::kTop;
  if (path == top) return std::string();
  // The slash is part of the prefix, so karvo2/bin does not pass as lying in karvo. For karvo/bin/
  // the result is bin, and for karvo/ it is the empty string.
  if (path.rfind(top + "/", 0) != 0) return std::nullopt;
  std::string rest = path.substr(top.size() + 1);
  if (!safeRelativePath(rest)) return std::nullopt;
  return rest;
}

// Writes the high half of a byte first, so 0x4f becomes 4f. fileDone compares the result as text,
// so a listed digest has to be in lower case too.
std::string hex(const unsigned char* bytes, unsigned length) {
  static const char* kHex = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < length; ++i) {
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 15]);
  }
  return text;
}

}  // namespace

ArchiveEntryGate::ArchiveEntryGate(BundleIdentity identity)
    : _identity(std::move(identity)), _hash(EVP_MD_CTX_new(), EVP_MD_CTX_free) {}

ArchiveEntryGate::~ArchiveEntryGate() = default;

// Ends the current file and makes the refusal permanent. The checking calls test _refused before
// anything else, so _unsigned goes on describing the first refusal.
std::string ArchiveEntryGate::_refuse(std::string why, bool notSigned) {
  _refused = true;
  _unsigned = notSigned;
  _current.reset();
  return why;
}

long long ArchiveEntryGate::streamLimit() const noexcept {
  // Before the manifest is known there is room for four members, the two folders and two files
  // admit lets through by then: 64 KiB + 4 × 16 KiB is 131072 bytes, plus the limits of the two
  // files. Ten listed entries with 1000000 bytes of files later add 1000000 + 10 × 16384 =
  // 1163840.
  const long long fixed = kOverheadFixed + 4 * kOverheadPerEntry +
                          static_cast<long long>(kManifestLimit + kManifestSignatureLimit);
  if (!_manifest) return fixed;
  return fixed + _manifest->totalFileBytes +
         static_cast<long long>(_manifest->entries.size()) * kOverheadPerEntry;
}

// Checks that need no manifest come first, and the state for a file's data is set up after the
// last check. A folder or link is complete with its header, while a file must be ended by fileDone
// before the next admit.
std::string ArchiveEntryGate::admit(const ArchiveMember& member) {
  if (_refused) return "archive already refused";
  if (_current) return _refuse("member before the previous file ended");
  const auto relative = belowTop(member.path);
  if (!relative) {
    return _refuse("member outside the " + std::string(kTop) + " folder: " + member.path);
  }
  _relative = *relative;
  const std::string& path = _relative;
  const std::string shown = kTop + (path.empty() ? std::string() : "/" + path);
  if (member.type != ArchiveMember::Type::file && member.type != ArchiveMember::Type::dir &&
      member.type != ArchiveMember::Type::symlink) {
    return _refuse(std::string(typeName(member.type)) + " in the archive: " + shown);
  }
  if (member.mode & ~07777U) return _refuse("mode out of range on " + shown);
  if (member.mode & (S_ISUID | S_ISGID | S_IWOTH)) return _refuse("unsafe mode on " + shown, true);
  if (member.size < 0 || (member.type != ArchiveMember::Type::file && member.size != 0)) {
    return _refuse("data on a folder or link: " + shown);
  }
  // Trailing slashes are gone by now, so karvo/bin and karvo/bin/ count as the same member. finish
  // reads this set to find what is missing.
  if (!_seen.insert(path).second) return _refuse("member twice in the archive: " + shown);

  const bool signatureFolder = path.empty() || path == ".signature";
  const bool manifestFile = path == kManifestPath;
  const bool signatureFile = path == kSignaturePath;
  if (signatureFolder) {
    if (member.type != ArchiveMember::Type::dir) return _refuse("not a folder: " + shown);
  } else if (manifestFile || signatureFile) {
    const long long limit = static_cast<long long>(manifestFile ? kManifestLimit
                                                                : kManifestSignatureLimit);
    if (member.type != ArchiveMember::Type::file || member.size > limit) {
      return _refuse("not the signed manifest: " + shown, true);
    }
    _keep = manifestFile ? &_manifestText : &_signature;
  } else {
    if (!_manifest) return _refuse("member before the signed manifest: " + shown);
    const auto found = _manifest->entries.find(path);
    if (found == _manifest->entries.end()) return _refuse("unlisted entry " + shown, true);
    const ManifestEntry& entry = found->second;
    const bool sameType =
        (entry.type == ManifestEntry::Type::file && member.type == ArchiveMember::Type::file) ||
        (entry.type == ManifestEntry::Type::dir && member.type == ArchiveMember::Type::dir) ||
        (entry.type == ManifestEntry::Type::link && member.type == ArchiveMember::Type::symlink);
    if (!sameType || member.mode != entry.mode ||
        (entry.type == ManifestEntry::Type::file && member.size != entry.size) ||
        (entry.type == ManifestEntry::Type::link && member.linkTarget != entry.target)) {
      return _refuse("changed entry " + shown, true);
    }
    _keep = nullptr;
  }
  ++_entries;
  if (member.type == ArchiveMember::Type::file) {
    _current = member.type;
    _size = member.size;
    _written = 0;
    _bytes += member.size;
    EVP_DigestInit_ex(_hash.get(), EVP_sha256(), nullptr);
  }
  return {};
}

// The listed digest covers the whole content, so a hole has to be hashed as the zeros it reads as.
// A hole of 100000 bytes takes one step of 65536 and one of 34464; a count of zero does nothing.
void ArchiveEntryGate::_hashZeros(long long count) {
  static const unsigned char kZeros[64 * 1024] = {};
  while (count > 0) {
    const size_t step = static_cast<size_t>(std::min<long long>(count, sizeof kZeros));
    EVP_DigestUpdate(_hash.get(), kZeros, step);
    if (_keep) _keep->append(step, '\0');
    count -= static_cast<long long>(step);
    _written += static_cast<long long>(step);
  }
}

std::string ArchiveEntryGate::data(long long offset, const void* bytes, size_t length) {
  if (_refused) return "archive already refused";
  if (!_current) return _refuse("data outside a file");
  const long long size = static_cast<long long>(length);
  if (offset < _written) return _refuse("data out of order in " + _relative);
  // The subtraction avoids an overflow of offset plus size, and the first test keeps it from going
  // negative. With _size 100, 30 bytes at offset 70 pass and 31 are refused.
  if (offset > _size || size > _size - offset) {
    return _refuse("more data than declared in " + _relative, true);
  }
  _hashZeros(offset - _written);
  EVP_DigestUpdate(_hash.get(), bytes, length);
  if (_keep) _keep->append(static_cast<const char*>(bytes), length);
  _written += size;
  return {};
}

std::string ArchiveEntryGate::fileDone() {
  if (_refused) return "archive already refused";
  if (!_current) return _refuse("no file to end");
  _hashZeros(_size - _written);  // a trailing hole
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(_hash.get(), digest, &length);
  _current.reset();
  if (_keep) {
    _keep = nullptr;
    // The second name enters _seen when its file is admitted, after the first file has ended, so
    // both texts are complete here in whichever order they came.
    if (_seen.count(kManifestPath) && _seen.count(kSignaturePath) && !_manifest) {
      std::string problem;
      _manifest = verifiedManifest(_manifestText, _signature, _identity, problem);
      if (!_manifest) return _refuse(problem, true);
      _manifestText.clear();
      _manifestText.shrink_to_fit();
    }
    return {};
  }
  const auto found = _manifest->entries.find(_relative);
  if (hex(digest, length) != found->second.sha256) {
    return _refuse("changed entry " + std::string(kTop) + "/" + _relative, true);
  }
  return {};
}

std::string ArchiveEntryGate::finish() {
  if (_refused) return "archive already refused";
  if (_current) return _refuse("archive ends inside a file");
  if (!_seen.count("")) return _refuse("archive has no " + std::string(kTop) + " folder");
  if (!_manifest) return _refuse("no signed manifest", true);
  // Unlisted and repeated members were refused by admit, so a missing entry is what remains to be
  // looked for.
  for (const auto& [path, entry] : _manifest->entries) {
    if (!_seen.count(path)) return _refuse("missing entry " + path, true);
  }
  return {};
}

}  // namespace karvo
