// Benchmark: time to the first drawn frame and peak resident memory of the KARVO window with a
// subscription, side by side with a bare Qt Quick window, in the same run. Each sample is a
// fresh child process (this program again, in a child mode) so that start-up is measured whole
// and peak RSS comes from the kernel (wait4). Prints a table and the two ratios; the targets are
// ≤ 3× the bare window's first-frame time and ≤ 1.5× its peak RSS.
//
//   karvo_first_frame_bench [ROUNDS]       default 5 rounds of each, alternating
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "main_window.h"
#include "plugins.h"

namespace {

// A child: build the window, report the milliseconds from process start to the first swapped
// frame on stdout, exit.
int runChild(int argc, char** argv, bool karvo) {
  QElapsedTimer clock;
  clock.start();
  QGuiApplication app(argc, argv);
  std::unique_ptr<QQuickView> view;
  if (karvo) {
    const QStringList arguments = QGuiApplication::arguments();
    view = std::make_unique<karvo::runner::MainWindow>([&](karvo::toolkit::PluginRegistry& r) {
      karvo::runner::registerPlugins(r, arguments, nullptr);
    });
  } else {
    view = std::make_unique<QQuickView>();
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    view->resize(390, 720);
    // The bare window: one coloured rectangle from a QML file beside the fixture.
    view->setSource(QUrl::fromLocalFile(QString::fromLocal8Bit(argv[2])));
  }
  QObject::connect(view.get(), &QQuickWindow::frameSwapped, &app, [&] {
    std::printf("%lld\n", static_cast<long long>(clock.elapsed()));
    std::fflush(stdout);
    QTimer::singleShot(0, &app, [] { QCoreApplication::exit(0); });
  });
  QTimer::singleShot(30'000, &app, [] { QCoreApplication::exit(1); });
  view->show();
  return app.exec();
}

struct Sample {
  double firstFrameMs = 0;
  double peakRssMb = 0;
};

// Runs this program in a child mode and collects its figures.
bool sample(const char* self, const std::vector<std::string>& args, Sample& out) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    dup2(pipeFds[1], STDOUT_FILENO);
    close(pipeFds[0]);
    close(pipeFds[1]);
    std::vector<char*> argv{const_cast<char*>(self)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(self, argv.data());
    _exit(127);
  }
  close(pipeFds[1]);
  char buffer[64] = {};
  ssize_t got = 0;
  ssize_t n = 0;
  while (got < static_cast<ssize_t>(sizeof buffer) - 1 &&
         (n = read(pipeFds[0], buffer + got, sizeof buffer - 1 - static_cast<size_t>(got))) > 0) {
    got += n;
  }
  close(pipeFds[0]);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return false;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  out.firstFrameMs = std::atof(buffer);
  out.peakRssMb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A subscription with the locations of a typical catalog, as a development fixture.
const char* const kFixture = R"({
  "prefs": {"language": "en", "dataConsent": true},
  "subscription": {"phase": "ready", "locations": [
    {"id": "pl1", "name": "PL 1", "countryCode": "PL", "city": "Gdansk", "tags": ["pl-1"]},
    {"id": "ch1", "name": "CH 1", "countryCode": "CH", "city": "Zurich", "tags": ["ch-1"]},
    {"id": "fi1", "name": "FI 1", "countryCode": "FI", "city": "Oulu", "tags": ["fi-1"]},
    {"id": "nl1", "name": "NL 1", "countryCode": "NL", "tags": ["nl-1"]},
    {"id": "de1", "name": "DE 1", "countryCode": "DE", "tags": ["de-1"]},
    {"id": "se1", "name": "SE 1", "countryCode": "SE", "tags": ["se-1"]},
    {"id": "us1", "name": "US 1", "countryCode": "US", "tags": ["us-1"]}]},
  "startup": "ready"
})";

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--child-bare") == 0) return runChild(argc, argv, false);
  if (argc >= 2 && std::strcmp(argv[1], "--child-karvo") == 0) return runChild(argc, argv, true);

  const int rounds = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 5;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);

  QTemporaryDir dir;
  const QString fixturePath = dir.filePath("subscription.json");
  QFile fixture(fixturePath);
  if (!fixture.open(QIODevice::WriteOnly) || fixture.write(kFixture) < 0) return 2;
  fixture.close();

  char self[4096] = {};
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return 2;

  const QString barePath = dir.filePath("bare.qml");
  QFile bareQml(barePath);
  if (!bareQml.open(QIODevice::WriteOnly) ||
      bareQml.write("import QtQuick\nRectangle { color: \"#0b1220\" }\n") < 0) {
    return 2;
  }
  bareQml.close();

  std::vector<double> bareMs, bareRss, karvoMs, karvoRss;
  for (int i = 0; i < rounds; ++i) {
    Sample bare, app;
    if (!sample(self, {"--child-bare", barePath.toStdString()}, bare) ||
        !sample(self, {"--child-karvo", "--fixture", fixturePath.toStdString()}, app)) {
      std::fputs("a child failed\n", stderr);
      return 1;
    }
    bareMs.push_back(bare.firstFrameMs);
    bareRss.push_back(bare.peakRssMb);
    karvoMs.push_back(app.firstFrameMs);
    karvoRss.push_back(app.peakRssMb);
  }
  const double bm = median(bareMs), br = median(bareRss), km = median(karvoMs),
               kr = median(karvoRss);
  std::printf("window            first frame (ms, median of %d)   peak RSS (MB, median)\n", rounds);
  std::printf("bare Qt Quick     %10.1f                          %8.1f\n", bm, br);
  std::printf("KARVO             %10.1f                          %8.1f\n", km, kr);
  std::printf("ratio             %10.2fx (target <= 3)            %8.2fx (target <= 1.5)\n",
              bm > 0 ? km / bm : 0.0, br > 0 ? kr / br : 0.0);
  return 0;
}
