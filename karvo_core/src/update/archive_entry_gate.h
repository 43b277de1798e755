// The check every member of a release archive passes before a byte of it reaches the disk: where
// it may go, what type it may be, and how large it may be, measured against the signed bundle
// manifest, which has to come first in the archive. No file-system access: the unpacker feeds it
// headers and data and writes only what it admitted (and a fuzz target drives it the same way).
#pragma once

#include <openssl/types.h>

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "update/signed_manifest.h"

namespace karvo {

struct ArchiveMember {
  enum class Type { file, dir, symlink, hardlink, other };
  std::string path;  // as stored in the archive
  Type type = Type::other;
  long long size = 0;  // declared data size
  unsigned mode = 0;   // permission bits as stored
  std::string linkTarget;
};

class ArchiveEntryGate {
 public:
  // The folder every member must sit in; the archive holds the bundle under it.
  static constexpr const char* kTop = "karvo";

  explicit ArchiveEntryGate(BundleIdentity identity);
  ~ArchiveEntryGate();
  ArchiveEntryGate(const ArchiveEntryGate&) = delete;
  ArchiveEntryGate& operator=(const ArchiveEntryGate&) = delete;

  // The next member's header. Empty when it may be written, otherwise why not; after a refusal
  // the archive is to be abandoned. Before the signed manifest and its signature have been read
  // only the top folder, the .signature folder and those two files are admitted.
  [[nodiscard]] std::string admit(const ArchiveMember& member);
  // `length` bytes of the current file at `offset` (offsets only grow; gaps are holes that read
  // as zeros). Refused past the declared size.
  [[nodiscard]] std::string data(long long offset, const void* bytes, size_t length);
  // The current file's data has ended: its digest must be the listed one; the second signature
  // file verifies the manifest.
  [[nodiscard]] std::string fileDone();
  // The archive has ended: every listed entry must have come.
  [[nodiscard]] std::string finish();

  // The current member's path below the top folder ("" for the top folder itself).
  [[nodiscard]] const std::string& relative() const noexcept { return _relative; }
  // Whether the last refusal was a difference from the signed manifest (or a manifest that does
  // not verify) rather than a member no archive of ours holds.
  [[nodiscard]] bool refusedAsUnsigned() const noexcept { return _unsigned; }
  // Upper bound for the uncompressed archive stream read so far: headers, padding and the data
  // the manifest allows. A stream past it is refused by the unpacker.
  [[nodiscard]] long long streamLimit() const noexcept;
  [[nodiscard]] long long entriesAdmitted() const noexcept { return _entries; }
  [[nodiscard]] long long bytesAdmitted() const noexcept { return _bytes; }

 private:
  std::string _refuse(std::string why, bool notSigned = false);
  void _hashZeros(long long count);

  BundleIdentity _identity;
  std::optional<BundleManifest> _manifest;
  std::string _manifestText;
  std::string _signature;
  std::set<std::string> _seen;
  std::string _relative;
  std::optional<ArchiveMember::Type> _current;  // file being read, if any
  long long _size = 0;                          // its declared size
  long long _written = 0;                       // its bytes so far, holes included
  std::string* _keep = nullptr;                 // where a signature file's bytes go
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> _hash;
  long long _entries = 0;
  long long _bytes = 0;
  bool _unsigned = false;
  bool _refused = false;
};

}  // namespace karvo
