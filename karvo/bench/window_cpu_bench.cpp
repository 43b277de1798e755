// Benchmark: the CPU the KARVO window costs while it sits connected and shown (the ball
// breathing, the session time running), side by side with a floor window that redraws one label
// each second, in the same run. Each sample is a fresh child process (this program again, in a
// child mode) that shows its window, lets it settle, then measures its own CPU time (user plus
// system, all threads) and the frames it drew over the measuring time. Rounds alternate. The
// target is at most 0.3 % of a core for the KARVO window.
//
//   karvo_window_cpu_bench [SECONDS] [ROUNDS]    default 30 s per sample, 3 rounds
//
// Run it on a display (or under Xvfb) with the renderer to measure, e.g.
//   Xvfb :57 & DISPLAY=:57 QT_QUICK_BACKEND=software karvo_window_cpu_bench
// Without QT_QPA_PLATFORM or DISPLAY it uses the offscreen platform.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDateTime>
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

constexpr int kSettleMs = 6000;  // the reveal and the ball's move out of the circle are over

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A child: show the window, settle, measure; prints "cpu-percent frames-per-second".
int runChild(int argc, char** argv, bool karvo, int seconds) {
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
    view->setSource(QUrl::fromLocalFile(QString::fromLocal8Bit(argv[3])));
  }
  long frames = 0;
  QObject::connect(view.get(), &QQuickWindow::frameSwapped, &app, [&] { ++frames; });
  double cpu0 = 0;
  long frames0 = 0;
  QElapsedTimer wall;
  QTimer::singleShot(kSettleMs, &app, [&] {
    cpu0 = cpuSeconds();
    frames0 = frames;
    wall.start();
    QTimer::singleShot(seconds * 1000, &app, [&] {
      const double elapsed = static_cast<double>(wall.elapsed()) / 1000.0;
      std::printf("%.4f %.2f\n", 100.0 * (cpuSeconds() - cpu0) / elapsed,
                  static_cast<double>(frames - frames0) / elapsed);
      std::fflush(stdout);
      QCoreApplication::exit(0);
    });
  });
  view->show();
  return app.exec();
}

struct Sample {
  double cpuPercent = 0;
  double framesPerSecond = 0;
};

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
  std::string text;
  char buffer[256];
  ssize_t n = 0;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return false;
  }
  return std::sscanf(text.c_str(), "%lf %lf", &out.cpuPercent, &out.framesPerSecond) == 2;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string loadAverage() {
  QFile f(QStringLiteral("/proc/loadavg"));
  if (!f.open(QIODevice::ReadOnly)) return "?";
  return f.readLine().trimmed().toStdString();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--child-floor") == 0) {
    return runChild(argc, argv, false, std::atoi(argv[2]));
  }
  if (argc >= 3 && std::strcmp(argv[1], "--child-karvo") == 0) {
    return runChild(argc, argv, true, std::atoi(argv[2]));
  }
  const int seconds = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 30;
  const int rounds = argc >= 3 ? std::max(1, std::atoi(argv[2])) : 3;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }

  QTemporaryDir dir;
  // Connected for an hour, a location chosen: the home screen as a user leaves it.
  const QString since =
      QDateTime::currentDateTimeUtc().addSecs(-3600).toString(Qt::ISODate);
  const QByteArray fixtureText = QStringLiteral(R"({
    "prefs": {"language": "en", "dataConsent": true},
    "subscription": {"phase": "ready", "locations": [
      {"id": "pl1", "name": "PL 1", "countryCode": "PL", "city": "Gdansk", "tags": ["pl-1"]},
      {"id": "ch1", "name": "CH 1", "countryCode": "CH", "city": "Zurich", "tags": ["ch-1"]}]},
    "startup": "ready",
    "tunnel": {"state": "connected", "since": "%1"}
  })").arg(since).toUtf8();
  const QString fixturePath = dir.filePath("connected.json");
  QFile fixture(fixturePath);
  if (!fixture.open(QIODevice::WriteOnly) || fixture.write(fixtureText) < 0) return 2;
  fixture.close();

  // The floor: a label that shows a new text each second, nothing else moving.
  const QString floorPath = dir.filePath("floor.qml");
  QFile floorQml(floorPath);
  if (!floorQml.open(QIODevice::WriteOnly) ||
      floorQml.write("import QtQuick\n"
                     "Rectangle { color: \"#0b1220\"\n"
                     "  Text { id: t; anchors.centerIn: parent; color: \"white\"; "
                     "font.pixelSize: 28; text: \"00:00:00\" }\n"
                     "  Timer { interval: 1000; running: true; repeat: true\n"
                     "    onTriggered: t.text = new Date().toTimeString().slice(0, 8) }\n"
                     "}\n") < 0) {
    return 2;
  }
  floorQml.close();

  char self[4096] = {};
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return 2;

  std::printf("load average before: %s\n", loadAverage().c_str());
  std::vector<double> floorCpu, floorFps, karvoCpu, karvoFps;
  const std::string secondsText = std::to_string(seconds);
  for (int i = 0; i < rounds; ++i) {
    Sample floor, app;
    if (!sample(self, {"--child-floor", secondsText, floorPath.toStdString()}, floor) ||
        !sample(self, {"--child-karvo", secondsText, "--fixture", fixturePath.toStdString()},
                app)) {
      std::fputs("a child failed\n", stderr);
      return 1;
    }
    std::printf("round %d: floor %.3f %% (%.2f frames/s), KARVO %.3f %% (%.2f frames/s)\n", i + 1,
                floor.cpuPercent, floor.framesPerSecond, app.cpuPercent, app.framesPerSecond);
    std::fflush(stdout);
    floorCpu.push_back(floor.cpuPercent);
    floorFps.push_back(floor.framesPerSecond);
    karvoCpu.push_back(app.cpuPercent);
    karvoFps.push_back(app.framesPerSecond);
  }
  std::printf("load average after: %s\n", loadAverage().c_str());
  std::printf("window, connected and shown   CPU (%% of a core, median of %d x %d s)   frames/s\n",
              rounds, seconds);
  std::printf("floor (a label each second)   %8.3f                                 %6.2f\n",
              median(floorCpu), median(floorFps));
  std::printf("KARVO                         %8.3f (target <= 0.3)                 %6.2f\n",
              median(karvoCpu), median(karvoFps));
  return 0;
}
