// Benchmark: the longest stall of the UI event loop while the update flow installs a 150 MiB
// release with the real Linux installer (unpack, check, copy, link switch; the relaunch is only
// counted). A 5 ms timer stands in for the window's frames; the target is a longest gap of at most
// 100 ms. With --blocking the installer runs on the UI thread instead, as a reference.
//
//   karvo_update_install_bench [--blocking] [PAYLOAD_MIB]      default 150
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <string>

#include "async/blocking_wait.h"
#include "release_bundle.h"
#include "update/linux_update_installer.h"
#include "update/update_flow.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  bool blocking = false;
  int payloadMb = 150;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--blocking") == 0) {
      blocking = true;
    } else {
      payloadMb = std::atoi(argv[i]);
    }
  }
  QTemporaryDir temp;
  const std::filesystem::path root = temp.path().toStdString();
  std::printf("making a release with %d MiB of payload...\n", payloadMb);
  const karvo::testing::ReleaseBundles bundles =
      karvo::testing::makeReleaseBundles(root, payloadMb);
  std::printf("release archive: %lld bytes\n", bundles.release.size);

  auto tools = std::make_unique<karvo::testing::CountedRelaunchTools>();
  karvo::LinuxUpdateInstaller installer(bundles.installed, std::move(tools));
  bool done = false;
  karvo::UpdateFlowSetup setup;
  setup.installer = &installer;
  setup.folder = root / "karvo-update";
  setup.autoDownload = false;
  setup.hasReleaseDocument = [] { return true; };
  setup.exitAction = [&done] { done = true; };
  karvo::UpdateFlowNotifier flow(std::move(setup));
  flow.present(karvo::UpdateFlow{karvo::UpdatePhase::ready, bundles.release, 1.0, bundles.archive});

  QElapsedTimer clock;
  clock.start();
  qint64 last = 0;
  qint64 longest = 0;
  long ticks = 0;
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  tick.setInterval(5);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const qint64 now = clock.elapsed();
    longest = std::max(longest, now - last);
    last = now;
    ++ticks;
  });
  tick.start();
  const qint64 started = clock.elapsed();
  last = started;
  if (blocking) {
    const karvo::InstallResult result = installer.install(bundles.archive, bundles.release);
    done = result.outcome == karvo::InstallOutcome::started;
    // The gap the blocked loop saw ends with its next tick.
    QTimer::singleShot(0, [] {});
    QCoreApplication::processEvents();
  } else {
    karvo::blockingWait(flow.install());
  }
  const qint64 installMs = clock.elapsed() - started;
  longest = std::max(longest, clock.elapsed() - last);
  std::printf("install: %s in %lld ms (%s)\n", done ? "started" : "FAILED", installMs,
              blocking ? "on the UI thread" : "through the update flow");
  std::printf("event-loop ticks while installing: %ld, longest gap: %lld ms (target <= 100 ms)\n",
              ticks, longest);
  return done && (blocking || longest <= 100) ? 0 : 1;
}
