// The archive entry gate on member sequences: a release archive passes whole; a member outside the
// top folder, of a refused type or mode, before the signed manifest, twice, unlisted, larger or
// other than listed, or a manifest that does not verify, is refused at that member, before any of
// its bytes would be written.
#include "update/archive_entry_gate.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

namespace karvo {
namespace {

using Type = ArchiveMember::Type;

// Makes a fresh Ed25519 key pair for each object, and an identity holding the 32 raw bytes of the
// public key. Two signers thus give well-formed signatures that do not verify under each other's
// identity.
struct Signer {
  Signer() : key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {
    size_t length = 32;
    identity.publicKey.resize(length);
    auto* raw = reinterpret_cast<unsigned char*>(identity.publicKey.data());
    EVP_PKEY_get_raw_public_key(key.get(), raw, &length);
    identity.identifier = "app.karvo.KARVO";
    identity.team = "KARVOTEST1";
  }
  // Ed25519 takes no separate digest, hence the null digest argument and the single EVP_DigestSign
  // call over the whole text. The signature is always 64 bytes.
  std::string sign(const std::string& text) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
    std::string sig(64, '\0');
    size_t length = sig.size();
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &length,
                   reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return sig;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key;
  BundleIdentity identity;
};

// One step fed to the gate: a header, or a file's data followed by its end.
struct Step {
  // The declared size in the header and the bytes actually fed are held apart, so that a case can
  // make them disagree.
  ArchiveMember member;
  std::optional<std::string> data;  // files: their bytes (declared size from member.size)
};

// SHA-256 of "hello".
constexpr const char* kHelloSha =
    "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

// Paths are relative to the top folder: karvo/bin/KARVO in the archive is listed as bin/KARVO. The
// .signature members are not listed. Size 5 and the digest belong to the content "hello" used in
// release, and identifier and team repeat those of Signer.
std::string manifestText() {
  nlohmann::json files = nlohmann::json::array(
      {{{"path", "bin"}, {"type", "dir"}, {"mode", "0755"}},
       {{"path", "bin/KARVO"},
        {"type", "file"},
        {"mode", "0755"},
        {"size", 5},
        {"sha256", kHelloSha}},
       {{"path", "lib"}, {"type", "dir"}, {"mode", "0755"}}});
  return nlohmann::json{{"identifier", "app.karvo.KARVO"},
                        {"team", "KARVOTEST1"},
                        {"build", "2028"},
                        {"files", files}}
      .dump();
}

Step dir(const std::string& path, unsigned mode = 0755) {
  return {{path, Type::dir, 0, mode, {}}, {}};
}
Step file(const std::string& path, const std::string& bytes, unsigned mode = 0644) {
  return {{path, Type::file, static_cast<long long>(bytes.size()), mode, {}}, bytes};
}

// A release archive's members in its order: the signed manifest first.
std::vector<Step> release(const Signer& signer, const std::string& manifest = manifestText()) {
  // The cases below address these members by index: 0 top folder, 1 signature folder, 2 manifest,
  // 3 signature, 4 bin, 5 bin/KARVO, 6 lib. A change in this order means changing their step
  // numbers too.
  return {dir("karvo/"),           dir("karvo/.signature/"),
          file("karvo/.signature/manifest.json", manifest),
          file("karvo/.signature/manifest.sig", signer.sign(manifest)),
          dir("karvo/bin/"),       file("karvo/bin/KARVO", "hello", 0755),
          dir("karvo/lib/")};
}

struct Outcome {
  size_t step = 0;  // index of the refused step; steps.size() for finish()
  std::string problem;
  bool notSigned = false;
};

// Drives the gate in the order it needs: admit for each header, then for files data and fileDone,
// and finish after the last member. Each call returns an empty string to go on or the reason for
// refusal, and feeding stops at the first reason.
Outcome feed(const BundleIdentity& identity, const std::vector<Step>& steps) {
  ArchiveEntryGate gate(identity);
  const auto refused = [&gate](size_t at, const std::string& problem) {
    return Outcome{at, problem, gate.refusedAsUnsigned()};
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    if (auto problem = gate.admit(steps[i].member); !problem.empty()) return refused(i, problem);
    if (steps[i].member.type != Type::file) continue;
    const std::string& bytes = *steps[i].data;
    if (auto problem = gate.data(0, bytes.data(), bytes.size()); !problem.empty()) {
      return refused(i, problem);
    }
    if (auto problem = gate.fileDone(); !problem.empty()) return refused(i, problem);
  }
  if (auto problem = gate.finish(); !problem.empty()) return refused(steps.size(), problem);
  // One more than a refusal by finish reports. For the seven members of a release, finish refuses
  // at 7 and a full pass gives 8, so no refusal looks like success.
  return {steps.size() + 1, {}, false};
}

// The unchanged release has to pass first; otherwise the refusals below could come from a fault in
// the test data.
TEST(ArchiveEntryGate, AdmitsAReleaseAndRefusesEachBadMemberWhereItComes) {
  const Signer signer;
  const Signer other;
  EXPECT_EQ(feed(signer.identity, release(signer)).problem, "");

  // A member pushed onto the seven is refused at index 7, while removing lib leaves six steps and
  // finish refuses at 6. "hello!" passes admit with its declared 5 bytes and fails on the data,
  // whereas "HELLO" has the listed size and only its digest differs. The notSigned flag does not
  // depend on position alone: at step 7 a repeated member gives false, an unlisted one true.
  const struct {
    const char* name;
    std::function<void(std::vector<Step>&)> change;
    size_t step;
    const char* problem;  // the start of the refusal
    bool notSigned;
  } cases[] = {
      {"absolute path", [](auto& s) { s[4] = dir("/etc/"); }, 4, "member outside", false},
      {"dot-dot", [](auto& s) { s[4] = dir("karvo/../bin/"); }, 4, "member outside", false},
      {"other top folder", [](auto& s) { s[0] = dir("other/"); }, 0, "member outside", false},
      {"hard link",
       [](auto& s) { s[5].member.type = Type::hardlink; }, 5, "hard link in the archive", false},
      {"device", [](auto& s) { s[6].member.type = Type::other; }, 6, "special file", false},
      {"setuid file", [](auto& s) { s[5].member.mode = 04755; }, 5, "unsafe mode", true},
      {"world-writable folder", [](auto& s) { s[4].member.mode = 0777; }, 4, "unsafe mode", true},
      {"member before the manifest",
       [](auto& s) { std::swap(s[2], s[4]); }, 2, "member before the signed manifest", false},
      {"member twice", [](auto& s) { s.push_back(dir("karvo/lib/")); }, 7, "member twice", false},
      {"unlisted member", [](auto& s) { s.push_back(dir("karvo/extra/")); }, 7, "unlisted", true},
      {"other mode than listed",
       [](auto& s) { s[5].member.mode = 0700; }, 5, "changed entry", true},
      {"larger than listed",
       [](auto& s) { s[5] = file("karvo/bin/KARVO", std::string(1 << 20, 'x'), 0755); }, 5,
       "changed entry", true},
      {"data past the declared size",
       [](auto& s) { s[5].data = "hello!"; }, 5, "more data than declared", true},
      {"other content than listed",
       [](auto& s) { s[5] = file("karvo/bin/KARVO", "HELLO", 0755); }, 5, "changed entry", true},
      {"listed member missing", [](auto& s) { s.pop_back(); }, 6, "missing entry lib", true},
      {"manifest signed by another key",
       [&](auto& s) { s[3] = file("karvo/.signature/manifest.sig", other.sign(manifestText())); },
       3, "manifest signature does not verify", true},
      {"manifest larger than its limit",
       [](auto& s) { s[2].member.size = static_cast<long long>(kManifestLimit) + 1; }, 2,
       "not the signed manifest", true},
      {"data on a folder", [](auto& s) { s[4].member.size = 512; }, 4, "data on a folder", false},
  };
  // The release is built anew for each case, so one change cannot carry over into the next.
  for (const auto& c : cases) {
    std::vector<Step> steps = release(signer);
    c.change(steps);
    const Outcome outcome = feed(signer.identity, steps);
    EXPECT_EQ(outcome.step, c.step) << c.name << ": " << outcome.problem;
    // rfind with position 0 can match only at the start, which makes this a prefix test; the rest
    // of the message may vary.
    EXPECT_EQ(outcome.problem.rfind(c.problem, 0), 0u) << c.name << ": " << outcome.problem;
    EXPECT_EQ(outcome.notSigned, c.notSigned) << c.name;
  }
}

TEST(ArchiveEntryGate, BoundsTheStreamByWhatTheManifestDeclares) {
  const Signer signer;
  ArchiveEntryGate gate(signer.identity);
  const long long beforeManifest = gate.streamLimit();
  // 6LL << 20 is 6 MiB, or 6,291,456 bytes. Until a manifest is verified, the stream must already
  // have a bound of its own.
  EXPECT_LT(beforeManifest, 6LL << 20);  // the manifest's own limit and a little more
  const std::vector<Step> steps = release(signer);
  // The first four members end with the signature, after which the manifest counts as verified.
  // ASSERT stops the test here, because the limits below mean nothing if a member was refused.
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_EQ(gate.admit(steps[i].member), "");
    if (steps[i].data) {
      ASSERT_EQ(gate.data(0, steps[i].data->data(), steps[i].data->size()), "");
      ASSERT_EQ(gate.fileDone(), "");
    }
  }
  // Now the listed five bytes and three entries' headers on top.
  EXPECT_GT(gate.streamLimit(), beforeManifest);
  // The growth must stay under 5 + 3 * 65,536 = 196,613 bytes, so each listed entry may add less
  // than 64 KiB on average beyond its content.
  EXPECT_LT(gate.streamLimit(), beforeManifest + 5 + 3 * 64 * 1024);
}

}  // namespace
}  // namespace karvo
