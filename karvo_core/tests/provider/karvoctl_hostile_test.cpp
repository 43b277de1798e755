// karvoctl against hostile servers and hostile input, as a process whose peak memory is measured:
// endless heads and chunk lines end at their caps with the whole import under 64 MB, text from a
// signed catalog cannot act on the terminal, dates after 2262 print right, "--" ends the options,
// credentials in an import link are refused and /dev/zero is read no further than an envelope.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/pidfd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QRandomGenerator>
#include <QString>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "../fetch/catalog_server_process.h"
#include "../fetch/hostile_server_process.h"

extern char** environ;

namespace karvo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr long kMemoryCapKiB = 64 * 1024;

struct Spawned {
  int status = -1;  // the exit status, -1 when it did not exit normally in time
  std::string out;
  std::string err;
  long peakKiB = 0;  // the process's peak resident set (ru_maxrss)
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs karvoctl with `extraEnv` added to this environment; waits at most 60 seconds.
Spawned runKarvoctl(const std::vector<std::string>& args,
                    const std::vector<std::string>& extraEnv) {
  const fs::path dir = fs::temp_directory_path() /
                       ("karvoctl-run-" + std::to_string(QRandomGenerator::system()->generate64()));
  fs::create_directories(dir);
  const std::string outPath = (dir / "out").string(), errPath = (dir / "err").string();
  std::vector<std::string> argStore = {KARVO_BINARY_DIR "/karvoctl/karvoctl"};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore(extraEnv);
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  Spawned run;
  if (spawned != 0) {
    run.err = "cannot start karvoctl";
    return run;
  }
  const int pidfd = pidfd_open(pid, 0);
  pollfd ended{pidfd, POLLIN, 0};
  if (pidfd < 0 || poll(&ended, 1, 60'000) != 1) kill(pid, SIGKILL);
  if (pidfd >= 0) close(pidfd);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.peakKiB = usage.ru_maxrss;
  run.out = slurp(outPath);
  run.err = slurp(errPath);
  fs::remove_all(dir);
  return run;
}

Json parsed(const Spawned& r) {
  try {
    return Json::parse(r.out);
  } catch (const std::exception&) {
    ADD_FAILURE() << "not JSON: " << r.out << " / " << r.err;
    return Json::object();
  }
}

class KarvoctlHostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
      GTEST_SKIP() << "no D-Bus session bus, so no Secret Service (run under dbus-run-session "
                      "with scripts/with-keyring)";
    }
    testing::ensureEventLoop();
    server = std::make_unique<testing::HostileServerProcess>();
    service = "karvo-ctl-hostile-" + std::to_string(QRandomGenerator::system()->generate64());
  }
  void TearDown() override {
    if (!service.empty()) (void)run({"forget"});
  }

  // The primary and the mirror are both the hostile server.
  Spawned run(const std::vector<std::string>& args) const {
    const std::string port = std::to_string(server->port);
    std::vector<std::string> env = {"KARVO_TEST_MANIFEST_BASES=https://localhost:" + port +
                                        "/app/,https://127-0-0-1.mirror.karvo.test:" + port +
                                        "/app/",
                                    "KARVO_TEST_KEYCHAIN_SERVICE=" + service};
#if defined(__SANITIZE_ADDRESS__)
    // Freed memory goes back at once instead of waiting in the sanitizer's quarantine.
    const char* inherited = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (inherited ? std::string(inherited) + ":" : "") +
                  "quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
#endif
    return runKarvoctl(args, env);
  }

  std::unique_ptr<testing::HostileServerProcess> server;
  std::string service;
};

TEST_F(KarvoctlHostileTest, EndlessAnswersEndAtTheirCapsWithTheImportUnder64MB) {
  const std::pair<const char*, const char*> cases[] = {
      {"endless-status", "the response head is longer than 65536 bytes"},
      {"endless-header", "the response head is longer than 65536 bytes"},
      {"header-stream", "the response head is longer than 65536 bytes"},
      {"h2-flood", "the response head is longer than 65536 bytes"},
      {"endless-chunk-line", "a chunk-size line is longer than 1024 bytes"},
      {"endless-body", "the manifest body is longer than 1048576 bytes"},
  };
  long capKiB = kMemoryCapKiB;
#if defined(__SANITIZE_ADDRESS__)
  // An instrumented karvoctl carries the sanitizer's own memory from its first instruction; the
  // cap then applies to what an import adds to a karvoctl that only prints its help.
  capKiB += runKarvoctl({"help"}, {}).peakKiB;
#endif
  for (const auto& [key, failure] : cases) {
    SCOPED_TRACE(key);
    const auto started = std::chrono::steady_clock::now();
    const Spawned r = run({"import", "--json", key});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.status, 1) << r.err;
    const Json j = parsed(r);
    EXPECT_EQ(j["outcome"], "ImportRefused");
    EXPECT_EQ(j["phase"], "unreachable");
    EXPECT_THAT(j["message"].dump(), HasSubstr(failure));
    EXPECT_LT(r.peakKiB, capKiB);
    // Ended by the cap, not by the 10-second head limit of either request.
    EXPECT_LT(took, std::chrono::seconds(10));
    std::printf("[ measure  ] karvoctl import %s: peak RSS %ld KiB\n", key, r.peakKiB);
  }
}

TEST_F(KarvoctlHostileTest, ServerTextCannotActOnTheTerminal) {
  ASSERT_EQ(run({"import", "hostile-names"}).status, 0);

  const Spawned people = run({"subscription"});
  ASSERT_EQ(people.status, 0) << people.err;
  // One line for the location, its name and city escaped.
  EXPECT_THAT(people.out, HasSubstr("  \\x1b]0;pwned\\x07Fake\\nfake-id  Fake  PL  PL  "
                                    "Gdansk\\u202e\\u200bnoisiv\\u009b2J  tag "));
  EXPECT_THAT(people.out, Not(HasSubstr("\nfake-id")));
  for (const char* raw : {"\x1b", "\x07", "\xc2\x9b", "\xe2\x80\xae", "\xe2\x80\x8b"}) {
    EXPECT_THAT(people.out, Not(HasSubstr(raw)));
  }

  const Spawned json = run({"subscription", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_THAT(json.out, HasSubstr("\"\\u001b]0;pwned\\u0007Fake\\nfake-id  Fake  PL\""));
  EXPECT_THAT(json.out, HasSubstr("\"Gdansk\\u202e\\u200bnoisiv\\u009b2J\""));
  EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1);
  for (const char* raw : {"\x1b", "\x07", "\xc2\x9b", "\xe2\x80\xae", "\xe2\x80\x8b"}) {
    EXPECT_THAT(json.out, Not(HasSubstr(raw)));
  }
  // The escapes are JSON's own: a JSON reader gets the server's text back.
  EXPECT_EQ(parsed(json)["locations"][0]["name"], "\u001b]0;pwned\u0007Fake\nfake-id  Fake  PL");
}

TEST_F(KarvoctlHostileTest, DatesAfter2262PrintRight) {
  ASSERT_EQ(run({"import", "far-future"}).status, 0);
  const Spawned json = run({"subscription", "--json"});
  EXPECT_EQ(parsed(json)["catalog"]["expiresAt"], "3000-01-01T00:00:00.000Z");
  EXPECT_THAT(run({"subscription"}).out, HasSubstr(", expires 3000-01-01T00:00:00.000Z, "));
}

TEST_F(KarvoctlHostileTest, OptionsEndAtTwoDashesAndCredentialsAreNotImported) {
  // Without "--" the key is an unknown option; after it, a key to fetch (the server knows none).
  EXPECT_EQ(run({"import", "--json", "--abcdefgh"}).status, 2);
  const Spawned key = run({"import", "--json", "--", "--abcdefgh"});
  EXPECT_EQ(key.status, 1) << key.err;
  EXPECT_EQ(parsed(key)["message"], "not found");
  ASSERT_EQ(run({"forget"}).status, 0);

  const std::string link = "karvo://import?manifest=https%3A%2F%2Fuser%3Asecret%40localhost%3A" +
                           std::to_string(server->port) + "%2Fapp%2Fset-cookie";
  const Spawned refused = run({"import", link});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "karvoctl: the import link carries user credentials; it was not imported\n");
  EXPECT_EQ(parsed(run({"subscription", "--json"}))["phase"], "empty");
}

TEST(KarvoctlCatalogVerify, ReadsNoMoreThanAnEnvelopeAndTakesFilesAfterTwoDashes) {
  const Spawned zeros = runKarvoctl({"catalog", "verify", "/dev/zero"}, {});
  EXPECT_EQ(zeros.status, 1) << zeros.err;
  EXPECT_EQ(zeros.err, "size: envelope past the limit\n");
  EXPECT_LT(zeros.peakKiB, kMemoryCapKiB);

  const Spawned dashed = runKarvoctl({"catalog", "verify", "--", "--now"}, {});
  EXPECT_EQ(dashed.status, 2);
  EXPECT_EQ(dashed.err, "karvoctl: cannot read \"--now\"\n");
}

}  // namespace
}  // namespace karvo
