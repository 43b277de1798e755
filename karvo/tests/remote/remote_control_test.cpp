// The remote control end to end: karvoctl, run as its own process, reaches the app's
// single-instance socket; the standard services hand the command to RemoteControl, which acts
// through a real TunnelController over the scripted engine, and the answer comes back as
// karvoctl's output and exit status. Also what karvoctl says when no app runs.
#include "remote/remote_control.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>

#include "async/scheduler.h"
#include "engine/fake_tunnel_engine.h"
#include "messenger.h"
#include "plugin_registry.h"
#include "remote_command_client.h"
#include "single_instance.h"
#include "single_instance_socket.h"
#include "standard_services.h"
#include "support/tunnel_test_support.h"

namespace karvo {
namespace {

using tunnel_test::MemoryPrefsStore;
using tunnel_test::ScriptedConnectivity;

// Runs the command-line tool as a child process against an app assembled in this one, and compares
// its output and exit status with what the engine was asked to do. The fixture opens the socket in
// a temporary folder, registers the services on it and builds the controller and the remote
// control on top. One thread both waits for the child and answers it, so the wait has to keep the
// event loop turning. Tunnel time comes from a manual scheduler and moves only when a test
// advances it; this limit is real time and bounds the child's start and its run.
constexpr int kWaitMs = 20000;

struct CtlRun {
  int exitCode = -1;
  QString out;
  QString err;
};

// The running app as far as the remote control needs it, in this process, with its socket in a
// runtime folder of its own.
class RemoteControlTest : public ::testing::Test {
 protected:
  // Builds the app from the socket upwards. The runtime folder has to be set before the socket's
  // place is asked for, since the place is derived from it.
  void SetUp() override {
    ASSERT_TRUE(runtime.isValid());
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    const toolkit::services::remote::SocketPlace place =
        toolkit::services::remote::singleInstanceSocketPlace();
    // Stops the test if the socket would lie outside the temporary folder, where the commands
    // could reach a KARVO the user is really running.
    ASSERT_TRUE(place.path.startsWith(runtime.path())) << place.error.toStdString();
    instance = std::make_unique<toolkit::services::SingleInstance>(place.path);
    // Nothing else serves a socket in the fresh folder, so this process must come out as the
    // running instance.
    ASSERT_EQ(instance->forwardToRunning({"KARVO"}),
              toolkit::services::SingleInstance::Launch::running);
    toolkit::services::registerStandardServices(registry, {"KARVO"}, instance.get());

    monitor =
        std::make_unique<ConnectivityNetworkMonitor>(std::make_shared<ScriptedConnectivity>());
    prefs = std::make_unique<UserPrefsNotifier>(UserPrefs(), std::make_shared<MemoryPrefsStore>());
    TunnelControllerParts parts;
    // The parts hold plain pointers to fixture members, which therefore have to outlive the
    // controller.
    parts.engine = &engine;
    parts.network = monitor.get();
    parts.prefs = prefs.get();
    parts.journal = &journal;
    parts.scheduler = &scheduler;
    // Reads the member at each call, so a test that resets the manifest changes what the
    // controller and the remote control see from then on.
    parts.manifest = [this] { return manifest; };
    // Discovery finds no prefix and the catalog gives no addresses, which keeps the real network
    // out of the test.
    parts.nat64Discovery = []() -> QCoro::Task<std::optional<Nat64Prefix>> {
      co_return std::nullopt;
    };
    parts.catalogAddresses = []() -> QCoro::Task<std::vector<std::string>> {
      co_return std::vector<std::string>{};
    };
    parts.clashApiSecret = std::string(32, 's');
    controller = std::make_unique<TunnelController>(std::move(parts));

    RemoteControlParts remoteParts;
    remoteParts.messenger = &messenger.app();
    remoteParts.controller = controller.get();
    remoteParts.manifest = [this] { return manifest; };
    remote = std::make_unique<RemoteControl>(std::move(remoteParts));
  }

  // The variable belongs to the whole process and names a folder that is deleted with the fixture.
  void TearDown() override { qunsetenv("XDG_RUNTIME_DIR"); }

  // Runs karvoctl while this process serves the socket; `tick` runs at each poll.
  CtlRun karvoctl(const QStringList& args, const std::function<void()>& tick = {}) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(KARVOCTL_PATH), args);
    EXPECT_TRUE(process.waitForStarted(kWaitMs));
    // Waits by processing events, because the child's request is answered on this same thread; a
    // blocking wait would leave the child without an answer until the limit.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          // Runs before the state is looked at, so a test can move the manual clock while the
          // child is still waiting for its answer.
          if (tick) tick();
          return process.state() == QProcess::NotRunning;
        },
        kWaitMs))
        << args.join(' ').toStdString();
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
  }

  // Counts exact matches in the engine's call log; a switch is logged with its tag, as in
  // "select:de-1".
  [[nodiscard]] size_t count(const std::string& call) const {
    return static_cast<size_t>(std::count(engine.calls.begin(), engine.calls.end(), call));
  }

  // Members are destroyed in reverse order, so the remote control goes first, then the controller,
  // and only then the things they point to. Keep those two last.
  QTemporaryDir runtime;
  std::unique_ptr<toolkit::services::SingleInstance> instance;
  toolkit::Messenger messenger;
  toolkit::PluginRegistry registry{messenger};
  FakeTunnelEngine engine;
  ManualScheduler scheduler;
  EventJournal journal;
  std::unique_ptr<ConnectivityNetworkMonitor> monitor;
  std::unique_ptr<UserPrefsNotifier> prefs;
  std::optional<AppManifest> manifest = tunnel_test::twoLocationManifest();
  std::unique_ptr<TunnelController> controller;
  std::unique_ptr<RemoteControl> remote;
};

const TunnelStatus kConnecting{TunnelState::connecting, std::nullopt, std::nullopt};

TEST_F(RemoteControlTest, KarvoctlConnectsSwitchesShowsAndDisconnects) {
  CtlRun before = karvoctl({"status", "--app", "--json"});
  EXPECT_EQ(before.exitCode, 0) << before.err.toStdString();
  EXPECT_EQ(before.out.toStdString(),
            R"({"running":true,"state":"disconnected","location":"auto","locationName":null,)"
            R"("sessionSeconds":0,"error":null})"
            "\n");

  // What the engine publishes on a start. The connected status carries the scheduler's current
  // time as its beginning, so the session reads 0:00:00 until the clock is advanced.
  engine.startPublishes = {kConnecting,
                           TunnelStatus{TunnelState::connected, std::nullopt, scheduler.now()}};
  // The location is found by its name whatever the case; the answer shows its id "nl", while the
  // preferences keep its tag "nl-1".
  CtlRun connected = karvoctl({"connect", "NETHERLANDS"});
  EXPECT_EQ(connected.exitCode, 0) << connected.err.toStdString();
  EXPECT_EQ(connected.out.toStdString(),
            "tunnel: connected\nlocation: Netherlands (nl)\nsession: 0:00:00\n");
  EXPECT_EQ(count("start"), 1u);
  EXPECT_EQ(prefs->value().location(), "nl-1");

  // 3675 s is 3600 + 60 + 15, shown as 1:01:15.
  scheduler.advance(std::chrono::seconds(3675));
  CtlRun later = karvoctl({"status", "--app"});
  EXPECT_EQ(later.out.toStdString(),
            "tunnel: connected\nlocation: Netherlands (nl)\nsession: 1:01:15\n");

  // A live tunnel switches exit in place: no second start.
  CtlRun switched = karvoctl({"connect", "de"});
  EXPECT_EQ(switched.exitCode, 0) << switched.err.toStdString();
  EXPECT_EQ(count("select:de-1"), 1u);
  EXPECT_EQ(count("start"), 1u);
  EXPECT_TRUE(switched.out.contains("location: Germany (de)"));

  CtlRun stopped = karvoctl({"disconnect", "--json"});
  EXPECT_EQ(stopped.exitCode, 0) << stopped.err.toStdString();
  EXPECT_EQ(count("stop"), 1u);
  // The chosen location stays "de" after the tunnel has stopped.
  EXPECT_TRUE(stopped.out.startsWith(R"({"running":true,"state":"disconnected","location":"de")"))
      << stopped.out.toStdString();
}

TEST_F(RemoteControlTest, RefusalsAndFailuresComeBackAsErrors) {
  // An unknown location is refused before the engine is touched, and the message lists the ids
  // that would work.
  CtlRun unknown = karvoctl({"connect", "xx"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_EQ(unknown.err.toStdString(),
            "karvoctl connect: unknown location \"xx\" (known: auto, de, nl)\n");
  EXPECT_EQ(count("start"), 0u);

  // Every start fails: three starts 900 ms apart, then the failure text.
  engine.startPublishes = {kConnecting,
                           TunnelStatus{TunnelState::error, "tls handshake failed", std::nullopt}};
  // The retries wait on the manual clock, so each poll moves it on to the next due task. Without
  // this the second start would never come.
  CtlRun failed = karvoctl({"connect"}, [&] {
    if (scheduler.nextDue()) scheduler.advance(*scheduler.nextDue());
  });
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(failed.err.toStdString(), "karvoctl connect: tls handshake failed\n");
  EXPECT_EQ(count("start"), 3u);
  CtlRun shown = karvoctl({"status", "--app"});
  EXPECT_TRUE(shown.out.contains("error: tls handshake failed")) << shown.out.toStdString();

  // From here on there is no subscription. With --json the refusal arrives on standard output as
  // an object, not as text on the error stream.
  manifest.reset();
  CtlRun empty = karvoctl({"connect", "de", "--json"});
  EXPECT_EQ(empty.exitCode, 1);
  EXPECT_EQ(empty.out.toStdString(),
            R"({"running":true,"error":"no subscription: add a key in KARVO first"})"
            "\n");
  // Status still answers without a subscription and keeps the error of the last failed connect.
  EXPECT_EQ(karvoctl({"status", "--app"}).out.toStdString(),
            "tunnel: error\nlocation: none (no subscription)\nsession: 0:00:00\n"
            "error: tls handshake failed\n");

  // Too many arguments are a usage error with status 2, apart from the 1 of a refused or failed
  // command.
  EXPECT_EQ(karvoctl({"connect", "de", "nl"}).exitCode, 2);
}

TEST_F(RemoteControlTest, KarvoctlSaysSoWhenTheAppIsNotRunning) {
  remote.reset();
  instance.reset();  // closes the socket, as an app that ended
  for (const QStringList& args :
       {QStringList{"status", "--app"}, QStringList{"connect", "de"}, QStringList{"disconnect"}}) {
    CtlRun run = karvoctl(args);
    EXPECT_EQ(run.exitCode, 1);
    // Only the ending is compared, because the text before it differs with the command.
    EXPECT_TRUE(run.err.endsWith(": KARVO is not running\n")) << run.err.toStdString();
  }
  CtlRun json = karvoctl({"status", "--app", "--json"});
  EXPECT_EQ(json.exitCode, 1);
  EXPECT_EQ(json.out.toStdString(), R"({"running":false,"error":"KARVO is not running"})"
                                    "\n");
}

// Every command of the list has its one-line description below it, the remote-control ones too.
TEST_F(RemoteControlTest, HelpDescribesEveryCommand) {
  const CtlRun help = karvoctl({"help"});
  EXPECT_EQ(help.exitCode, 0);
  const QStringList lines = help.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  QStringList commands;
  for (qsizetype i = 0; i < lines.size(); ++i) {
    // A command line is indented by exactly two spaces; headings have less and descriptions more,
    // and both are passed over.
    if (!lines[i].startsWith(QLatin1String("  ")) || lines[i].startsWith(QLatin1String("   "))) {
      continue;
    }
    commands << lines[i].trimmed();
    // Has to stop the test, since the next check reads the following line, which does not exist
    // after the last one.
    ASSERT_LT(i + 1, lines.size()) << lines[i].toStdString();
    EXPECT_TRUE(lines[i + 1].startsWith(QLatin1String("      ")) &&
                lines[i + 1].trimmed().size() > 10)
        << "no description for " << lines[i].toStdString();
  }
  // Also keeps the loop above from passing on a help text in which it found no commands at all.
  for (const char* command : {"connect [LOCATION]", "disconnect", "status [--app]"}) {
    EXPECT_TRUE(std::any_of(commands.begin(), commands.end(), [&](const QString& c) {
      return c.startsWith(QLatin1String(command));
    })) << command;
  }
}

}  // namespace
}  // namespace karvo
