// The lab's own promises: everything it made is gone when it ends, whether it is stopped, loses
// its parent, or is killed outright (the next lab removes what a killed run left).
#include "lab.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "lab_fixture.h"
#include "real_core.h"

namespace netlab {
namespace {

std::string netlabProgram() {
  const char* dir = std::getenv("KARVO_BINARY_DIR");
  return std::string(dir && *dir ? dir : KARVO_BINARY_DIR) + "/testing/netlab/netlab";
}

bool namespaceExists(const std::string& name) {
  return std::filesystem::exists("/run/netns/" + name);
}

// A `netlab up` run in the background, its ready line read from a pipe.
struct LabRun {
  pid_t pid = -1;
  FILE* out = nullptr;
  int stdinWrite = -1;
  std::string client, exit;

  explicit LabRun(const std::string& core) {
    int toChild[2], fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(toChild[0], 0);
      ::dup2(fromChild[1], 1);
      ::close(toChild[1]);
      ::close(fromChild[0]);
      ::execl(netlabProgram().c_str(), "netlab", "up", "--core", core.c_str(), nullptr);
      _exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    stdinWrite = toChild[1];
    out = ::fdopen(fromChild[0], "r");
    char line[512] = {};
    if (out && std::fgets(line, sizeof line, out)) {
      const std::string text = line;
      auto field = [&](const std::string& key) {
        const size_t at = text.find(key + "=");
        if (at == std::string::npos) return std::string();
        const size_t start = at + key.size() + 1;
        return text.substr(start, text.find_first_of(" \n", start) - start);
      };
      client = field("client");
      exit = field("exit");
    }
  }
  ~LabRun() {
    if (pid > 0 && waitChild(pid, 0ms) == -1) {
      ::kill(pid, SIGKILL);
      (void)waitChild(pid, 5s);
    }
    if (out) std::fclose(out);
    if (stdinWrite >= 0) ::close(stdinWrite);
  }
};

bool waitGone(const std::string& name, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (namespaceExists(name)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class LabTest : public LabFixture {};

TEST_F(LabTest, RemovedOnStopOnLostParentAndAfterAKill) {
  NETLAB_REQUIRE_REAL_CORE(core);
  {
    LabRun stopped(core);
    ASSERT_TRUE(namespaceExists(stopped.client)) << "no lab came up";
    ASSERT_TRUE(namespaceExists(stopped.exit));
    ::kill(stopped.pid, SIGTERM);
    EXPECT_EQ(waitChild(stopped.pid, 10s), 0);
    stopped.pid = -1;
    EXPECT_FALSE(namespaceExists(stopped.client));
    EXPECT_FALSE(namespaceExists(stopped.exit));
  }
  {
    // Its standard input closing stands for a parent that went away.
    LabRun orphaned(core);
    ASSERT_TRUE(namespaceExists(orphaned.client));
    ::close(orphaned.stdinWrite);
    orphaned.stdinWrite = -1;
    EXPECT_TRUE(waitGone(orphaned.client, 10s));
    EXPECT_TRUE(waitGone(orphaned.exit, 10s));
  }
  // A killed run leaves its namespaces (the exit core, bound to its parent, dies with it); the
  // next lab removes them.
  LabRun killed(core);
  ASSERT_TRUE(namespaceExists(killed.client));
  ::kill(killed.pid, SIGKILL);
  ASSERT_NE(waitChild(killed.pid, 5s), -1);
  killed.pid = -1;
  // (A lab starting meanwhile in another test program may already have removed them.)
  {
    Lab next(core);
    EXPECT_FALSE(namespaceExists(killed.client));
    EXPECT_FALSE(namespaceExists(killed.exit));
  }
}

}  // namespace
}  // namespace netlab
