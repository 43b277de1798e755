// Start-up housekeeping: core staging and its signature check, the legacy core fallback, legacy
// daemon removal, socket ownership and the replacement watch.
#include "housekeeping.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <ostrel_build_settings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "admission_update.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string rather than failing the test, so callers
// that need the file to exist check that in another way.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The inner scope closes the stream, which flushes the bytes, before the mode is set. The explicit
// chmod makes the result independent of the umask and of the mode an existing file already had.
void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

// Standard input comes from /dev/null so that a command can't wait on the terminal. The result is
// the wait status from std::system, not the exit code: 0 means success, but an exit code of 1
// comes back as 256 on Linux.
int run(const std::string& command) {
  const std::string cmd = command + " </dev/null";
  return std::system(cmd.c_str());
}

// Uses lstat, so a symbolic link is judged itself and not its target. The mask 07777 drops the
// file type and keeps the permission, setuid, setgid and sticky bits.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Log lines written to standard error while it lives.
class LogCapture {
 public:
  // Capture runs from here until text() is called, not until the object is destroyed. GoogleTest
  // allows one stderr capture at a time, so text() must be called once, and before the next
  // LogCapture is made.
  LogCapture() { ::testing::internal::CaptureStderr(); }
  std::string text() { return ::testing::internal::GetCapturedStderr(); }
};

// A test root made by testing/helper-root with a copy of /bin/true as the shipped core.
class HousekeepingRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/ostrel-housekeeping-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    paths_ = Paths::under(root_);
    ASSERT_EQ(
        run(std::string(KARVO_SOURCE_DIR) + "/testing/helper-root " + root_ + " --core /bin/true"),
        0);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string shipped() const { return paths_.shippedCoreDir + "/sing-box"; }
  std::string staged() const { return paths_.stagingDir + "/sing-box-verified"; }
  std::string self() const { return root_ + "/libexec/ostrel-helper"; }
  // Lists leftovers of unfinished staging. Comparing rfind(prefix, 0) with 0 is a starts-with
  // test; the finished copy, sing-box-verified, has no leading dot and so isn't counted.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(paths_.stagingDir)) {
      if (e.path().filename().string().rfind(".sing-box-", 0) == 0) found.push_back(e.path());
    }
    return found;
  }
  // The full error expected when the bundled core is refused for `why` and there is no legacy core
  // to fall back on. Tests compare it whole, so any change of wording in the helper shows up here.
  std::string noCore(const std::string& why) const {
    return "no usable sing-box: bundled " + shipped() + " rejected (" + why + ") and " +
           paths_.legacyCore + " is missing";
  }
  // Overwrites the .sig file beside the shipped core with a raw Ed25519 signature of its present
  // bytes. With update-signing.pem the signature is well formed but made by the wrong key, so it
  // gets past the size check and fails in the verification itself.
  void signWith(const std::string& key) const {
    ASSERT_EQ(run("openssl pkeyutl -sign -rawin -inkey " + std::string(KARVO_SOURCE_DIR) +
                  "/testing/keys/" + key + " -in " + shipped() + " -out " + shipped() + ".sig"),
              0);
  }

  std::string root_;
  Paths paths_;
};

TEST_F(HousekeepingRoot, StagesAVerifiedRootOnlyCopyAndRunsIt) {
  // An earlier staged copy is replaced.
  writeFile(staged(), "old", 0700);
  LogCapture log;
  auto core = resolveSingBox(self(), paths_);
  const std::string lines = log.text();
  ASSERT_TRUE(core.ok()) << core.error().message();
  EXPECT_EQ(core.value(), staged());
  EXPECT_NE(lines.find("karvo-helper: using bundled sing-box " + shipped() + " (verified copy " +
                       staged() + ")\n"),
            std::string::npos)
      << lines;
  EXPECT_EQ(modeOf(staged()), 0700u);
  EXPECT_EQ(readFile(staged()), readFile(shipped()));
  EXPECT_TRUE(temporaries().empty());
  // The shipped core is a copy of /bin/true, so running the staged copy must exit with 0.
  EXPECT_EQ(run(core.value()), 0) << "the staged copy is the program that runs";
}

TEST_F(HousekeepingRoot, RefusesCoresThatDoNotCarryTheTeamSignature) {
  // `spoil` damages one thing in an otherwise good core and signature pair. `why` is the reason
  // expected both in the returned error and in the log line.
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string why;
  };
  const std::string sig = shipped() + ".sig";
  const std::string mismatch = "signature check failed for " + shipped() +
                               ": Ed25519 signature does not match the core-signing key";
  // The expected texts also pin the order of the checks: a missing or non-executable core is
  // reported without the "signature check failed" prefix, although its signature file is still
  // there.
  const Case cases[] = {
      {"signed with another key", [&] { signWith("update-signing.pem"); }, mismatch},
      {"changed after signing", [&] { std::ofstream(shipped(), std::ios::app) << "x"; }, mismatch},
      {"signature bytes changed",
       [&] {
         std::string s = readFile(sig);
         // Flips one bit and keeps the length at 64 bytes, so the refusal has to come from the
         // verification and not from the size check.
         s[10] ^= 1;
         writeFile(sig, s, 0644);
       },
       mismatch},
      {"no signature", [&] { fs::remove(sig); },
       "signature check failed for " + shipped() + ": open " + sig + ": No such file or directory"},
      {"signature of the wrong size", [&] { writeFile(sig, std::string(65, 'a'), 0644); },
       "signature check failed for " + shipped() + ": " + sig +
           " is not a 64-byte Ed25519 signature"},
      {"no shipped core", [&] { fs::remove(shipped()); },
       "open " + shipped() + ": No such file or directory"},
      {"not executable", [&] { ::chmod(shipped().c_str(), 0644); },
       shipped() + " is not an executable file"},
      {"a directory",
       [&] {
         // The file has to go before a directory can take its name. A directory normally has
         // execute bits, so testing those alone would let it through; the helper must also ask for
         // a regular file.
         fs::remove(shipped());
         fs::create_directory(shipped());
       },
       shipped() + " is not an executable file"},
  };
  // Each case starts again from the core and signature helper-root made.
  const std::string pristine = root_ + "/pristine";
  // Lies under root_, so TearDown removes it with everything else.
  fs::create_directory(pristine);
  fs::copy(shipped(), pristine + "/sing-box");
  fs::copy(sig, pristine + "/sing-box.sig");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::copy(pristine + "/sing-box", shipped(), fs::copy_options::overwrite_existing);
    fs::copy(pristine + "/sing-box.sig", sig, fs::copy_options::overwrite_existing);
    // Without this, a copy left by an earlier run could be mistaken for one staged by the refused
    // core in the check below.
    fs::remove(staged());
    c.spoil();
    LogCapture log;
    auto core = resolveSingBox(self(), paths_);
    const std::string lines = log.text();
    ASSERT_FALSE(core.ok());
    EXPECT_EQ(core.error().message(), noCore(c.why));
    EXPECT_NE(lines.find("karvo-helper: bundled sing-box not used: " + c.why + "\n"),
              std::string::npos)
        << lines;
    EXPECT_FALSE(fs::exists(staged()));
    EXPECT_TRUE(temporaries().empty());
    // Clears whatever the case left at this path, so its mode or type can't carry over into the
    // next one. remove_all also copes with the directory case and with a path that is already
    // gone.
    fs::remove_all(shipped());
  }
}

TEST_F(HousekeepingRoot, FallsBackToARootOwnedLegacyCore) {
  // Makes the bundled core unusable, which is what sends resolveSingBox on to the legacy one.
  signWith("update-signing.pem");
  writeFile(paths_.legacyCore, "#!/bin/sh\n", 0700);
  LogCapture log;
  auto core = resolveSingBox(self(), paths_);
  std::string lines = log.text();
  ASSERT_TRUE(core.ok()) << core.error().message();
  EXPECT_EQ(core.value(), paths_.legacyCore);
  EXPECT_NE(lines.find("karvo-helper: using legacy sing-box " + paths_.legacyCore + "\n"),
            std::string::npos)
      << lines;

  // One that others could have written is not run as root.
  ::chmod(paths_.legacyCore.c_str(), 0722);
  // Mode 0722 sets both write bits in 0022, for group and for others. The first capture was ended
  // by log.text(), so a second may start here. The bundled core is still refused, which leaves no
  // core at all.
  LogCapture again;
  core = resolveSingBox(self(), paths_);
  lines = again.text();
  ASSERT_FALSE(core.ok());
  EXPECT_NE(lines.find("karvo-helper: legacy sing-box not used: " + paths_.legacyCore +
                       " must be owned by root and not group/world-writable"),
            std::string::npos)
      << lines;
}

TEST_F(HousekeepingRoot, RefusesAStagingDirectoryOthersCouldChange) {
  const std::string want =
      paths_.stagingDir + " must be a directory owned by uid 0 and not " + "group/world-writable";
  ::chmod(paths_.stagingDir.c_str(), 0770);
  auto staged = stageBundled(shipped(), paths_.stagingDir, settings::coreSigningKey);
  ASSERT_FALSE(staged.ok());
  EXPECT_EQ(staged.error().message(), want);

  // A symbolic link in its place is refused even when it points at a good directory.
  const std::string real = root_ + "/elsewhere";
  fs::create_directory(real);
  ::chmod(real.c_str(), 0700);
  fs::remove_all(paths_.stagingDir);
  fs::create_directory_symlink(real, paths_.stagingDir);
  staged = stageBundled(shipped(), paths_.stagingDir, settings::coreSigningKey);
  ASSERT_FALSE(staged.ok());
  EXPECT_EQ(staged.error().message(), want);
  // The refusal must come before anything is written; otherwise files would have landed in the
  // link's target.
  EXPECT_TRUE(fs::is_empty(real));

  // A missing one is created, with its parents, private to root under the daemon's mask.
  fs::remove(paths_.stagingDir);
  // The link was removed by fs::remove, which doesn't follow it. Taking away var as well means
  // that staging has to build the whole chain of directories.
  fs::remove_all(root_ + "/var");
  // The umask belongs to the whole process, so it is put back straight after the call, before an
  // assertion can return early. Under 077 a directory requested as 0777 ends up as 0700.
  const mode_t old = ::umask(077);
  staged = stageBundled(shipped(), paths_.stagingDir, settings::coreSigningKey);
  ::umask(old);
  ASSERT_TRUE(staged.ok()) << staged.error().message();
  EXPECT_EQ(modeOf(paths_.stagingDir), 0700u);
}

TEST_F(HousekeepingRoot, RemovesTheLegacyDaemonButNeverItself) {
  const std::string label(settings::legacyDaemonLabel);
  // Puts both legacy files back, since a successful migration deletes them.
  auto plant = [&] {
    writeFile(paths_.legacyJobFile, "[Service]\n", 0644);
    writeFile(paths_.legacyExecutable, "old daemon", 0755);
  };
  std::vector<std::string> calls;
  // Records the label and then reports a failure, so the first run below also shows that both
  // files are removed even when the old unit could not be stopped.
  auto bootout = [&calls](const std::string& l) -> MaybeError {
    calls.push_back(l);
    return Error("exit status 5: Unit " + l + ".service not loaded.");
  };

  plant();
  LogCapture log;
  migrateLegacyDaemon(self(), paths_.legacyJobFile, paths_.legacyExecutable, bootout);
  std::string lines = log.text();
  EXPECT_EQ(calls, std::vector<std::string>{label});
  EXPECT_FALSE(fs::exists(paths_.legacyJobFile));
  EXPECT_FALSE(fs::exists(paths_.legacyExecutable));
  EXPECT_NE(lines.find("karvo-helper: removing legacy daemon " + label + "\n"), std::string::npos);
  EXPECT_NE(lines.find("karvo-helper: bootout " + label + ": exit status 5: Unit " + label +
                       ".service not loaded.\n"),
            std::string::npos)
      << lines;

  // Started from the legacy place: nothing is touched.
  calls.clear();
  // `calls` was emptied first because it gathers labels across runs. Here the helper's own path
  // equals the legacy executable, and that match alone must hold back the stop and both removals.
  plant();
  migrateLegacyDaemon(paths_.legacyExecutable, paths_.legacyJobFile, paths_.legacyExecutable,
                      bootout);
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(fs::exists(paths_.legacyJobFile));
  EXPECT_TRUE(fs::exists(paths_.legacyExecutable));

  // Without the job file there is no legacy daemon to stop.
  fs::remove(paths_.legacyJobFile);
  // The job file decides whether anything happens: with it gone, the old executable stays in place
  // even though it exists.
  migrateLegacyDaemon(self(), paths_.legacyJobFile, paths_.legacyExecutable, bootout);
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(fs::exists(paths_.legacyExecutable));

  // A removal that fails is logged and the rest goes on.
  fs::remove(paths_.legacyExecutable);
  // A non-empty directory where the executable should be makes its removal fail, while the job
  // file can still be deleted.
  fs::create_directories(paths_.legacyExecutable + "/inside");
  writeFile(paths_.legacyJobFile, "[Service]\n", 0644);
  LogCapture failing;
  migrateLegacyDaemon(self(), paths_.legacyJobFile, paths_.legacyExecutable,
                      [](const std::string&) -> MaybeError { return std::nullopt; });
  lines = failing.text();
  EXPECT_FALSE(fs::exists(paths_.legacyJobFile));
  EXPECT_NE(lines.find("karvo-helper: remove " + paths_.legacyExecutable + ": Is a directory\n"),
            std::string::npos)
      << lines;
  // The callback returned no error this time, so no bootout line may appear; one is logged only
  // when stopping the unit fails.
  EXPECT_EQ(lines.find("karvo-helper: bootout"), std::string::npos);
}

TEST(SystemctlBootout, DisablesTheUnitAndReportsTheToolsOutput) {
  char tmpl[] = "/tmp/ostrel-systemctl-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // A stand-in that records its arguments and fails like systemctl does for an unknown unit.
  const std::string tool = dir + "/systemctl";
  // The script saves its arguments and then names its third one in the error. For "disable --now
  // app.karvo.helper.service", $3 is the unit, so the message shows that the .service suffix was
  // added. The expected error has no trailing newline, although echo writes one.
  writeFile(
      tool,
      "#!/bin/sh\necho \"$@\" > " + dir +
          "/args\necho \"Failed to disable unit: Unit file $3 does not exist.\" >&2\nexit 1\n",
      0755);
  auto err = disableUnit("app.karvo.helper", tool);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(),
            "exit status 1: Failed to disable unit: Unit file app.karvo.helper.service does not "
            "exist.");
  EXPECT_EQ(readFile(dir + "/args"), "disable --now app.karvo.helper.service\n");

  writeFile(tool, "#!/bin/sh\nexit 0\n", 0755);
  EXPECT_FALSE(disableUnit("app.karvo.helper", tool));
  // A tool that can't be started is reported as "run <path>: ..." with the system error, distinct
  // from one that ran and returned a non-zero exit status.
  err = disableUnit("app.karvo.helper", dir + "/missing");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "run " + dir + "/missing: No such file or directory");
  fs::remove_all(dir);
}

TEST(SecureSocket, GivesTheSocketToRootAndTheSocketGroup) {
  char tmpl[] = "/tmp/ostrel-socket-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = dir + "/s.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the array holds. As addr was zeroed, the last byte stays a
  // terminator even for a path that is too long.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // Binding creates the socket file, which has to exist before its owner and mode can be changed.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // A false result means no error. Changing the group to the socket group generally needs root,
  // and the group has to exist on the machine.
  ASSERT_FALSE(secureSocket(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // getgrnam returns storage that a later group lookup may overwrite, so gr_gid is compared before
  // secureSocket is called again.
  const group* g = ::getgrnam(std::string(settings::socketGroup).c_str());
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, g->gr_gid);
  EXPECT_EQ(st.st_mode & 07777, 0660u);

  auto err = secureSocket(path, "no-such-group-ostrel");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(),
            "look up group no-such-group-ostrel: unknown group no-such-group-ostrel");
  err = secureSocket(dir + "/missing.sock");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "chown " + dir + "/missing.sock: No such file or directory");
  ::close(fd);
  fs::remove_all(dir);
}

TEST(ExecutablePath, NamesTheRunningProgramWithoutLinks) {
  auto path = executablePath();
  ASSERT_TRUE(path.ok()) << path.error().message();
  // /proc/self/exe is a link to the running program; canonical resolves it and any other links on
  // the way, giving an independent answer to compare with.
  EXPECT_EQ(path.value(), fs::canonical("/proc/self/exe").string());
  EXPECT_EQ(path.value().front(), '/');
}

// What the watch saw: how often it asked idle() and whether it left.
struct WatchState {
  // Guards checks, idle and left, which are shared between the test and the watch's callbacks.
  std::mutex mu;
  std::condition_variable changed;
  int checks = 0;
  bool idle = false;
  bool left = false;

  // Waits until `pred` holds, at most `limit`.
  template <typename Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds limit = 10s) {
    // Returns at once if `pred` already holds, and false if it still doesn't at the limit. `pred`
    // runs with mu held, so it may read the fields directly but must not lock mu again.
    std::unique_lock lock(mu);
    return changed.wait_for(lock, limit, [&] { return pred(*this); });
  }
};

// Starts the watch on `self` every 5 ms; it reports to a state that outlives the test.
std::shared_ptr<WatchState> watch(const std::string& self) {
  // Both callbacks hold their own shared_ptr, so the state stays valid if the watch calls them
  // after the test has returned.
  auto state = std::make_shared<WatchState>();
  exitWhenReplaced(
      self,
      [state] {
        std::lock_guard lock(state->mu);
        ++state->checks;
        state->changed.notify_all();
        return state->idle;
      },
      [state] {
        // Only records the departure, so the test process keeps running and can look at the
        // result.
        std::lock_guard lock(state->mu);
        state->left = true;
        state->changed.notify_all();
      },
      5ms);
  return state;
}

class ReplacementWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-watch-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    self_ = dir_ + "/ostrel-helper";
    writeFile(self_, "version 1", 0755);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A new file at the same path, as an installer puts it there.
  void replace() {
    // Writing beside the target and renaming over it gives the path a new inode without a moment
    // when the file is missing. Writing to self_ directly would keep the inode, which the watch
    // doesn't count as a replacement.
    writeFile(self_ + ".new", "version 2", 0755);
    fs::rename(self_ + ".new", self_);
  }

  std::string dir_, self_;
};

TEST_F(ReplacementWatch, LeavesOnlyOnceReplacedAndIdle) {
  auto state = watch(self_);
  int seen = 0;
  ASSERT_TRUE(state->waitFor([&](WatchState& s) {
    // Stored under the lock, so `seen` matches the count that satisfied the wait. Waiting for a
    // first check also shows that the watch is running before the file is replaced.
    seen = s.checks;
    return s.checks >= 1;
  }));
  replace();
  // A core runs: several checks after the replacement, and it stays.
  ASSERT_TRUE(state->waitFor([&](WatchState& s) { return s.checks >= seen + 3; }));
  {
    // Confirming that the watch has stayed and allowing it to go happen under one lock, so it
    // can't see idle as true before `left` has been checked.
    std::lock_guard lock(state->mu);
    EXPECT_FALSE(state->left);
    state->idle = true;
  }
  EXPECT_TRUE(state->waitFor([](WatchState& s) { return s.left; }));
}

TEST_F(ReplacementWatch, IgnoresWritesInPlaceAndNoticesRemoval) {
  auto state = watch(self_);
  {
    std::lock_guard lock(state->mu);
    // Being idle from the start leaves only the state of the file to hold the watch back.
    state->idle = true;
  }
  // Same inode, new bytes: not a replacement.
  std::ofstream(self_, std::ios::app) << " patched";
  // Counted after the write. The wait below usually returns at once and serves to read the current
  // count; if that is 4, the next wait lasts until 7, so later checks had the chance to see the
  // changed file.
  int seen = 0;
  ASSERT_TRUE(state->waitFor([&](WatchState& s) {
    seen = s.checks;
    return s.checks >= 1;
  }));
  ASSERT_TRUE(state->waitFor([&](WatchState& s) { return s.checks >= seen + 3; }));
  {
    std::lock_guard lock(state->mu);
    EXPECT_FALSE(state->left);
  }
  fs::remove(self_);
  EXPECT_TRUE(state->waitFor([](WatchState& s) { return s.left; }));
}

TEST_F(ReplacementWatch, DoesNotWatchAMissingExecutable) {
  LogCapture log;
  // The message must be logged before the watch call returns, because the capture ends on the next
  // line.
  auto state = watch(dir_ + "/absent");
  const std::string lines = log.text();
  EXPECT_NE(lines.find("karvo-helper: cannot watch " + dir_ + "/absent: stat " + dir_ +
                       "/absent: No such file or directory\n"),
            std::string::npos)
      << lines;
  std::lock_guard lock(state->mu);
  // idle() is never asked, as no watch was started for a path that couldn't be examined.
  EXPECT_EQ(state->checks, 0);
}

TEST(UpdateKeys, DecodeOnlyA32ByteBase64urlKey) {
  // The development update key, with and without its padding.
  for (const char* text : {"RGqyou7rdsJaxpRajuCJO1GYTEUTjhqqcopwP5s7Dmc=",
                           "RGqyou7rdsJaxpRajuCJO1GYTEUTjhqqcopwP5s7Dmc"}) {
    auto keys = loadUpdateKeys(text);
    ASSERT_TRUE(keys.ok()) << text;
    ASSERT_EQ(keys.value().size(), 1u);
    const auto& key = keys.value().at("karvo-update-2026-09");
    EXPECT_EQ(key[0], 0x44);
    EXPECT_EQ(key[31], 0x67);
  }
  // A 32-byte key has 256 bits, and 43 characters of 6 bits carry 258. So 42 characters are too
  // few and 44 without padding make 33 bytes; "+" and the space are outside the base64url
  // alphabet. The last entry differs from the good key only in its final character, which sets one
  // of the two spare bits that must be zero.
  for (const char* bad :
       {"", "RGqyou7rdsJaxpRajuCJO1GYTEUTjhqqcopwP5s7Dm",
        "RGqyou7rdsJaxpRajuCJO1GYTEUTjhqqcopwP5s7DmcA",
        "RGqyou7rdsJaxpRajuCJO1GYTEUTjhqqcopwP5s7Dm+", "RGqy ou7rdsJaxpRajuCJO1GY",
        "RGqyou7rdsJaxpRajuCJO1GYTEUTjhqqcopwP5s7Dmd"}) {
    auto keys = loadUpdateKeys(bad);
    ASSERT_FALSE(keys.ok()) << bad;
    EXPECT_EQ(keys.error().message(), "invalid embedded update key");
  }
  // A SHA-256 digest is 256 bits at 4 bits a digit, hence exactly 64 digits. Upper case is
  // refused, and the last case has the right length but one character that isn't hexadecimal.
  EXPECT_TRUE(isSha256Hex(std::string(64, 'a')));
  EXPECT_TRUE(isSha256Hex("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(isSha256Hex(std::string(63, 'a')));
  EXPECT_FALSE(isSha256Hex(std::string(65, 'a')));
  EXPECT_FALSE(isSha256Hex(std::string(64, 'A')));
  EXPECT_FALSE(isSha256Hex(std::string(63, 'a') + "g"));
}

}  // namespace
}  // namespace ostrel
