// update-probe: stands in for the app executable (bin/KARVO) of test bundles. Without arguments it
// appends "PID BUILD EXE" to $KARVO_PROBE_REPORT (the build as the installed bundle states it) and
// stays up to 60 s (or exits at once with KARVO_PROBE_ONCE=1). With "install ARCHIVE BUILD SIZE
// SHA256 [OPENER]" it installs that release over its own bundle with the Linux installer, prints
// the outcome and ends with status 0 when the new app was started or the archive opened. Like the
// app, it clears what an interrupted install left before anything else. For the crash tests,
// KARVO_PROBE_KILL_AT=N kills it with SIGKILL at the N-th point around the installer's file-system
// steps (odd: before a step, even: after it), and KARVO_PROBE_NO_EXCHANGE=1 plays a file system
// without RENAME_EXCHANGE.
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "update/linux_update_installer.h"

namespace {

namespace fs = std::filesystem;

class ProbeTools final : public karvo::LinuxInstallTools {
 public:
  using LinuxInstallTools::LinuxInstallTools;

  template <typename Step>
  auto step(Step run) -> decltype(run()) {
    point();
    auto result = run();
    point();
    return result;
  }
  void point() {
    const char* at = std::getenv("KARVO_PROBE_KILL_AT");
    if (at && ++_points == std::atoi(at)) ::kill(::getpid(), SIGKILL);
  }

  std::string copy(const fs::path& from, const fs::path& to) override {
    return step([&] { return LinuxInstallTools::copy(from, to); });
  }
  std::error_code exchange(const fs::path& a, const fs::path& b) override {
    if (std::getenv("KARVO_PROBE_NO_EXCHANGE")) {
      return std::make_error_code(std::errc::not_supported);
    }
    return step([&] { return LinuxInstallTools::exchange(a, b); });
  }
  std::error_code rename(const fs::path& from, const fs::path& to) override {
    return step([&] { return LinuxInstallTools::rename(from, to); });
  }
  std::error_code link(const fs::path& target, const fs::path& at) override {
    return step([&] { return LinuxInstallTools::link(target, at); });
  }
  std::string relaunchAfter(pid_t pid, const fs::path& bundle) override {
    return step([&] { return LinuxInstallTools::relaunchAfter(pid, bundle); });
  }

 private:
  int _points = 0;
};

int report() {
  const auto bundle = karvo::LinuxUpdateInstaller::runningBundle();
  if (bundle) karvo::LinuxUpdateInstaller::cleanUp(*bundle);
  const auto build = bundle ? karvo::bundleBuild(*bundle) : std::nullopt;
  char exe[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n < 0) return 1;
  if (const char* path = std::getenv("KARVO_PROBE_REPORT")) {
    std::ofstream out(path, std::ios::app);
    out << ::getpid() << ' ' << (build ? std::to_string(*build) : "none") << ' ' << exe << '\n';
  }
  if (std::getenv("KARVO_PROBE_ONCE")) return build ? 0 : 1;
  for (int i = 0; i < 600; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 2) return report();
  if (std::string(argv[1]) != "install" || argc < 6) {
    std::fprintf(stderr, "usage: update-probe [install ARCHIVE BUILD SIZE SHA256 [OPENER]]\n");
    return 2;
  }
  karvo::PlatformRelease release;
  release.version = "test";
  release.build = std::atoll(argv[3]);
  release.size = std::atoll(argv[4]);
  release.sha256 = argv[5];
  auto tools =
      std::make_unique<ProbeTools>(karvo::pinnedBundleIdentity(), argc > 6 ? argv[6] : "xdg-open");
  karvo::LinuxUpdateInstaller installer(karvo::LinuxUpdateInstaller::runningBundle(),
                                        std::move(tools));
  const karvo::InstallResult result = installer.install(argv[2], release);
  static const char* kNames[] = {"started", "needsPermission", "openedManually", "failed"};
  std::printf("%s %s\n", kNames[static_cast<int>(result.outcome)], result.message.c_str());
  std::fflush(stdout);
  const bool ok = result.outcome == karvo::InstallOutcome::started ||
                  result.outcome == karvo::InstallOutcome::openedManually;
  return ok ? 0 : 3;
}
