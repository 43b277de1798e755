// libFuzzer target: the archive entry gate driven by a script of archive events. The first line is
// a bundle manifest, which this harness signs and feeds as the archive's .signature members, so
// that the checks behind the signature are reached too; each further line is one event:
//   M TYPE MODE SIZE PATH [TARGET]   a member header (TYPE f d l h o; MODE octal)
//   D OFFSET TEXT                    data of the current file
//   E                                the current file ends
//   F                                the archive ends
// Faults: a crash or sanitizer report; a member admitted that is neither a signature member nor
// listed in the manifest (when it verifies); the gate taking anything after it refused once; more
// file bytes admitted than the manifest lists.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "update/archive_entry_gate.h"

namespace {

using karvo::ArchiveMember;

struct Key {
  Key() {
    static const unsigned char kSeed[32] = {7,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                            11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                            22, 23, 24, 25, 26, 27, 28, 29, 30};
    key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kSeed, sizeof kSeed));
    size_t length = 32;
    identity.publicKey.resize(length);
    auto* raw = reinterpret_cast<unsigned char*>(identity.publicKey.data());
    EVP_PKEY_get_raw_public_key(key.get(), raw, &length);
    identity.identifier = "app.karvo.KARVO";
    identity.team = "KARVOTEST1";
  }
  std::string sign(const std::string& text) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
    std::string sig(64, '\0');
    size_t length = sig.size();
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &length,
                   reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return sig;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  karvo::BundleIdentity identity;
};

ArchiveMember::Type typeOf(char c) {
  switch (c) {
    case 'f':
      return ArchiveMember::Type::file;
    case 'd':
      return ArchiveMember::Type::dir;
    case 'l':
      return ArchiveMember::Type::symlink;
    case 'h':
      return ArchiveMember::Type::hardlink;
    default:
      return ArchiveMember::Type::other;
  }
}

void check(bool condition) {
  if (!condition) std::abort();
}

// Feeds a whole file member; false once the gate refused.
bool feedFile(karvo::ArchiveEntryGate& gate, const std::string& path, const std::string& bytes) {
  ArchiveMember member{path, ArchiveMember::Type::file, static_cast<long long>(bytes.size()), 0644,
                       {}};
  return gate.admit(member).empty() && gate.data(0, bytes.data(), bytes.size()).empty() &&
         gate.fileDone().empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Key key;
  std::istringstream script(std::string(reinterpret_cast<const char*>(data), size));
  std::string manifest;
  std::getline(script, manifest);

  karvo::ArchiveEntryGate gate(key.identity);
  bool refused =
      !gate.admit({"karvo/", ArchiveMember::Type::dir, 0, 0755, {}}).empty() ||
      !gate.admit({"karvo/.signature/", ArchiveMember::Type::dir, 0, 0755, {}}).empty() ||
      !feedFile(gate, "karvo/.signature/manifest.json", manifest) ||
      !feedFile(gate, "karvo/.signature/manifest.sig", key.sign(manifest));
  const long long fixedBytes = static_cast<long long>(manifest.size()) + 64;
  std::string ignored;
  const auto listed = karvo::verifiedManifest(manifest, key.sign(manifest), key.identity, ignored);

  std::string line;
  while (std::getline(script, line)) {
    std::istringstream words(line);
    std::string op;
    words >> op;
    std::string problem;
    if (op == "M") {
      std::string type, mode, path, target;
      long long declared = 0;
      words >> type >> mode >> declared >> path >> target;
      ArchiveMember member{path, typeOf(type.empty() ? 'o' : type[0]), declared,
                           static_cast<unsigned>(std::strtoul(mode.c_str(), nullptr, 8)), target};
      problem = gate.admit(member);
      if (problem.empty()) {
        const std::string& relative = gate.relative();
        const bool signature = relative.empty() || relative == ".signature" ||
                               relative == ".signature/manifest.json" ||
                               relative == ".signature/manifest.sig";
        check(signature || (listed && listed->entries.count(relative) == 1));
      }
    } else if (op == "D") {
      long long offset = 0;
      words >> offset;
      // Holes are hashed as zeros: far offsets only make a run slow, not find more.
      if (offset > (1LL << 24)) continue;
      std::string text;
      std::getline(words, text);
      problem = gate.data(offset, text.data(), text.size());
    } else if (op == "E") {
      problem = gate.fileDone();
    } else if (op == "F") {
      problem = gate.finish();
    } else {
      continue;
    }
    check(!refused || !problem.empty());
    refused = refused || !problem.empty();
  }
  // Nothing admitted beyond the signature files and what a verified manifest lists: the stream
  // bound then holds the listed bytes, and without a manifest it is the fixed bound alone.
  check(gate.bytesAdmitted() <= gate.streamLimit() + fixedBytes);
  return 0;
}
