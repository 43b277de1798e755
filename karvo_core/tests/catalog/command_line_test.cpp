// The command-line tools end to end: catalog-sign makes envelopes (sound and defective on purpose)
// and "karvoctl catalog verify" judges them against the build's pinned key.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <karvo_build_settings.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

// POSIX leaves it to the program to declare this variable; run() hands it to posix_spawn so that
// the tools inherit the environment of the test.
extern char** environ;

namespace karvo {
namespace {

namespace fs = std::filesystem;

// A status of -1 stands for a program that did not start or was ended by a signal. Exit codes are
// not negative, so it cannot pass for an expected 0, 1 or 2.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Reads in binary so that the tests compare the exact bytes; a file that cannot be opened gives an
// empty string.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test gets its own scratch directory. sign() leaves an envelope there and returns its path,
// verify() passes that path to karvoctl, and both go through run(), which keeps the captured
// output in the same directory.
class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The envelopes are signed with the development key, so a build that pins another key would
    // refuse them all. The skip comes before _dir is set, which leaves TearDown nothing to remove.
    if (settings::catalogKeyX != test::devKey().x()) {
      GTEST_SKIP() << "the build pins a key other than the development key";
    }
    // The tools run as separate programs and are not linked in, so a missing binary is reported
    // here by name. A fatal failure in SetUp keeps the test body from running.
    for (const std::string& tool : {_karvoctl, _sign}) {
      ASSERT_TRUE(fs::exists(tool)) << tool
                                    << " is missing: build the karvoctl and catalog-sign "
                                       "targets before this test";
    }
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/karvo-catalog-cli-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    _dir = pattern;
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a skip or a fatal failure in SetUp; _dir is empty
    // unless mkdtemp succeeded.
    if (!_dir.empty()) fs::remove_all(_dir);
  }

  // Runs a program with standard input from /dev/null, capturing both outputs.
  Outcome run(std::vector<std::string> args) {
    // The same two files serve every run in a test. O_TRUNC empties them first, so a short output
    // cannot keep the tail of a longer earlier one.
    const fs::path outPath = _dir / "stdout", errPath = _dir / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // The pointers lead into the strings of `args`, which is this function's own copy and stays
    // unchanged until the child has started. The list must end with a null pointer, and `args`
    // must hold at least the program path.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    Outcome result;
    // posix_spawn returns the error number itself and does not search PATH, so args[0] has to be a
    // usable path.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << args[0];
      return result;
    }
    int status = 0;
    // A signal can interrupt the wait before the child ends; without the retry the output files
    // could be read half written.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = slurp(outPath);
    result.err = slurp(errPath);
    return result;
  }

  // Signs `payload` with the development key; extra catalog-sign options make defects.
  std::string sign(const std::string& payload, std::vector<std::string> options = {}) {
    const fs::path payloadPath = _dir / "payload.json", envelopePath = _dir / "envelope.jws";
    // The temporary stream closes at the end of this statement, so the payload is on disk before
    // catalog-sign starts.
    std::ofstream(payloadPath, std::ios::binary) << payload;
    std::vector<std::string> args = {
        _sign,       "--key",     test::sourcePath("testing/keys/catalog-signing.pem"),
        "--payload", payloadPath, "--out",
        envelopePath};
    args.insert(args.end(), options.begin(), options.end());
    const Outcome signed_ = run(args);
    // The ASSERT macros return without a value and so cannot be used in a function that returns a
    // string; a failed signing is recorded here and the test goes on.
    EXPECT_EQ(signed_.status, 0) << signed_.err;
    return envelopePath;
  }

  // An empty `now` leaves the option out, and the tool then judges by the current time.
  Outcome verify(const std::string& envelopePath, const std::string& now = "") {
    std::vector<std::string> args = {_karvoctl, "catalog", "verify", envelopePath};
    if (!now.empty()) args.insert(args.end(), {"--now", now});
    return run(args);
  }

  // `expiresAt` is pasted in as raw JSON, so "null" gives a JSON null and digits give a number of
  // milliseconds: 1766000000000 is 2025-12-17T19:33:20Z.
  std::string payload(const std::string& expiresAt = "1766000000000",
                      const std::string& trustDomain = settings::catalogTrustDomain.data()) {
    return R"({"catalog":{"locations":[]},"issuer":"karvo","trustDomain":")" + trustDomain +
           R"(","catalogId":"main","securityEpoch":1,"catalogSequence":7,)"
           R"("issuedAt":1765765714123,"expiresAt":)" +
           expiresAt + "}";
  }

  fs::path _dir;
  const std::string _karvoctl = test::binaryPath("karvoctl/karvoctl");
  const std::string _sign = test::binaryPath("testing/catalog-sign/catalog-sign");
};

TEST_F(CommandLine, PrintsClaimsAndFreshness) {
  const std::string envelope = sign(payload());
  const std::string claims = std::string(R"({"issuer":"karvo","trustDomain":")") +
                             settings::catalogTrustDomain.data() +
                             R"(","catalogId":"main","securityEpoch":1,"catalogSequence":7,)"
                             R"("issuedAt":"2025-12-15T02:28:34.123Z",)"
                             R"("expiresAt":"2025-12-17T19:33:20.000Z",)";
  struct Row {
    const char* now;
    const char* tail;
  };
  // The rows sit on both sides of each boundary. Issued at 02:28:34.123, the catalog is fresh for
  // less than one hour and stale from 03:28:34.123 on. It expires on 17 December at 19:33:20 but
  // stays stale through that instant a day later, and is expired one microsecond after it. The
  // +03:00 row names the same instant as the row before it. The last row lies more than a day
  // before issuedAt, so the clock is reported as unknown.
  const Row rows[] = {
      {"2025-12-15T03:28:34.122Z", R"("freshness":"fresh","clockUnknown":false})"},
      {"2025-12-15T03:28:34.123Z", R"("freshness":"stale","clockUnknown":false})"},
      {"2025-12-18T19:33:20Z", R"("freshness":"stale","clockUnknown":false})"},
      {"2025-12-18T19:33:20.000001Z", R"("freshness":"expired","clockUnknown":false})"},
      {"2025-12-18T22:33:20.000001+03:00", R"("freshness":"expired","clockUnknown":false})"},
      {"2025-12-14T00:00:00Z", R"("freshness":"fresh","clockUnknown":true})"},
  };
  for (const Row& row : rows) {
    const Outcome result = verify(envelope, row.now);
    // Freshness is reported and not enforced: even an expired catalog exits with 0.
    EXPECT_EQ(result.status, 0) << row.now << ": " << result.err;
    EXPECT_EQ(result.out, claims + row.tail + "\n") << row.now;
    EXPECT_EQ(result.err, "");
  }

  // Without --now the current time decides: this catalog expired long ago.
  const Outcome today = verify(envelope);
  EXPECT_EQ(today.status, 0);
  EXPECT_NE(today.out.find(R"("freshness":"expired")"), std::string::npos) << today.out;

  // (catalog-sign writes to the same file, so the first envelope is replaced here.)
  const Outcome noExpiry = verify(sign(payload("null")), "2025-12-15T02:30:00Z");
  EXPECT_EQ(noExpiry.status, 0) << noExpiry.err;
  EXPECT_NE(noExpiry.out.find(R"("expiresAt":null,"freshness":"fresh")"), std::string::npos)
      << noExpiry.out;
}

TEST_F(CommandLine, PrintsRefusalsAndExitsOne) {
  struct Row {
    std::string payload;
    std::vector<std::string> options;
    std::string refusal;
  };
  // A refusal is one line on standard error, the kind, a colon and the message, with nothing on
  // standard output. Changing a message in the core therefore breaks these rows too.
  const Row rows[] = {
      {payload(),
       {"--extra-header", R"(crit=["b64"])"},
       "header: the header carries a field the profile does not admit"},
      {payload(), {"--header", std::string(33, '[')}, "header: nested too deep"},
      {payload(), {"--pad"}, "encoding: segment is not raw base64url"},
      {payload(), {"--signature-bytes", "65"}, "encoding: signature is not 64 bytes"},
      {payload(), {"--bad-signature"}, "signature: signature does not verify"},
      {payload(), {"--noncanonical-signature"}, "encoding: segment does not re-encode to itself"},
      {payload(), {"--segments", "4"}, "encoding: a compact JWS has three segments"},
      {payload(),
       {"--kid", "karvo-catalog-2027-01"},
       "unknownKey: no key in this build answers to that kid"},
      {payload(), {"--typ", "JWT"}, "header: typ is not the pinned type"},
      {payload(), {"--alg", "ES384"}, "algorithm: alg is not the pinned algorithm"},
      {payload("1766000000000", "elsewhere.test"),
       {},
       "identity: the signing key may not speak for that issuer or trust domain"},
      {"[]", {}, "payloadJson: the document is not an object"},
  };
  for (const Row& row : rows) {
    const Outcome result = verify(sign(row.payload, row.options), "2025-12-15T03:00:00Z");
    EXPECT_EQ(result.status, 1) << row.refusal;
    EXPECT_EQ(result.err, row.refusal + "\n");
    EXPECT_EQ(result.out, "");
  }

  // The envelope is judged exactly as given: a line break after it is a defect.
  const std::string envelope = sign(payload());
  // The added byte becomes part of the signature segment, where a line break is outside the
  // base64url alphabet.
  std::ofstream(envelope, std::ios::app) << "\n";
  EXPECT_EQ(verify(envelope).err, "encoding: segment is not raw base64url\n");
}

TEST_F(CommandLine, UsageErrorsExitTwo) {
  // The envelope is sound, so the arguments alone cause the error. The bad times are a word, a day
  // that February lacks and a time without a zone; a file that cannot be found also counts as a
  // usage error, not as a refusal with status 1.
  const std::string envelope = sign(payload());
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {_karvoctl, "catalog", "verify"},
           {_karvoctl, "catalog", "verify", envelope, "--now"},
           {_karvoctl, "catalog", "verify", envelope, "--now", "yesterday"},
           {_karvoctl, "catalog", "verify", envelope, "--now", "2025-02-30T00:00:00Z"},
           {_karvoctl, "catalog", "verify", envelope, "--now", "2025-12-15T03:00:00"},
           {_karvoctl, "catalog", "verify", (_dir / "missing.jws").string()}}) {
    const Outcome result = run(args);
    EXPECT_EQ(result.status, 2) << args.back();
    EXPECT_FALSE(result.err.empty());
  }
}

}  // namespace
}  // namespace karvo
