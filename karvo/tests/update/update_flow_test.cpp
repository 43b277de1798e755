// The update flow: phases from offer to installation, progress at most once per whole percent,
// the outcomes of the installer, and the texts of every phase in English and Russian.
#include "update/update_flow.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QTest>
#include <deque>

#include "async/blocking_wait.h"
#include "release_bundle.h"
#include "update/linux_update_installer.h"

namespace karvo {
namespace {

using namespace std::chrono_literals;

// Runs on from the first call to the end of the process: the static application is built once, and
// later calls return early because an instance exists. Name and argument vector are static too,
// since QCoreApplication keeps references to argc and argv for its whole life.
void ensureApp() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "karvo_update_flow_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
}

// Serves one body in the chunk sizes given (a real server cannot fix its chunking), or fails.
class ScriptedTransport final : public ReleaseTransport {
 public:
  std::string bytes;
  // Sizes in bytes, taken from the front of the body in order; whatever they leave over goes out
  // as one last chunk, so an empty list sends the body whole.
  std::vector<size_t> chunks;
  bool failTransport = false;
  int requests = 0;

  QCoro::Task<std::unique_ptr<ReleaseBody>> get(std::string, std::chrono::milliseconds,
                                                long long) override {
    ++requests;
    // Thrown inside a coroutine, the error is held in the task and comes out where the caller
    // awaits it, not at the call. The request has been counted by then.
    if (failTransport) throw ReleaseTransportError("connection refused");
    co_return std::make_unique<Body>(bytes, chunks);
  }

 private:
  class Body final : public ReleaseBody {
   public:
    // Copies the pieces out of the string, so later changes to the transport's bytes do not reach
    // a body already handed out. A size past the end is cut to what is left, but a further size
    // after that would make substr throw, as it would start beyond the end.
    Body(const std::string& bytes, const std::vector<size_t>& sizes) {
      size_t at = 0;
      for (size_t size : sizes) {
        _chunks.push_back(QByteArray::fromStdString(bytes.substr(at, size)));
        at += size;
      }
      if (at < bytes.size()) _chunks.push_back(QByteArray::fromStdString(bytes.substr(at)));
    }
    int status() const override { return 200; }
    // Ignores the timeout and never suspends; an empty optional marks the end of the body.
    QCoro::Task<std::optional<QByteArray>> next(std::chrono::milliseconds) override {
      if (_chunks.empty()) co_return std::nullopt;
      QByteArray chunk = _chunks.front();
      _chunks.pop_front();
      co_return chunk;
    }

   private:
    std::deque<QByteArray> _chunks;
  };
};

class ScriptedInstaller final : public UpdateInstaller {
 public:
  // Returned by each install until a test replaces it; the default reports a started installation.
  InstallResult result{InstallOutcome::started, {}};
  int installs = 0;
  bool canInstall() override { return true; }
  InstallResult install(const std::filesystem::path&, const PlatformRelease&) override {
    ++installs;
    return result;
  }
};

class UpdateFlowTest : public ::testing::Test {
 protected:
  // Size and digest are taken to fit the 1000 bytes the transport serves, so a download passes
  // unless a test alters one side. A test that changes the bytes has to set both again.
  void SetUp() override {
    ensureApp();
    transport.bytes = std::string(1000, 'k');
    release.version = "1.4.0";
    release.build = 2028;
    release.size = 1000;
    release.sha256 = QCryptographicHash::hash(QByteArray::fromStdString(transport.bytes),
                                              QCryptographicHash::Sha256)
                         .toHex()
                         .toStdString();
    release.urls = {"https://dl.karvo.test/karvo-1.4.0-linux-x86_64.tar.gz"};
  }

  // The flow gets bare pointers to the fixture's members and callbacks that capture the fixture,
  // so it must be destroyed before the fixture; the tests hold it in a local variable. Both
  // callbacks read the members when called, so a test can still change documentPresent after this.
  std::unique_ptr<UpdateFlowNotifier> makeFlow(UpdateInstaller* withInstaller) {
    UpdateFlowSetup setup;
    setup.transport = &transport;
    setup.installer = withInstaller;
    setup.folder = std::filesystem::path(temp.path().toStdString()) / "karvo-update";
    setup.hasReleaseDocument = [this] { return documentPresent; };
    setup.exitAction = [this] { ++exits; };
    auto flow = std::make_unique<UpdateFlowNotifier>(std::move(setup));
    // Sender and test share a thread, so the slot runs during the signal and stores a copy of the
    // state as it was at that change. The captured flow pointer cannot dangle, because the
    // connection ends with its sender.
    QObject::connect(flow.get(), &UpdateFlowNotifier::flowChanged,
                     [this, f = flow.get()] { history.push_back(f->flow()); });
    return flow;
  }

  // Offers the release and waits for the download to settle.
  void offerAndSettle(UpdateFlowNotifier& flow) {
    flow.build(AppUpdate{release, false});
    // Idle counts as unsettled as well, as the flow passes through it before the download begins.
    // A failed ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          return flow.flow().phase != UpdatePhase::idle &&
                 flow.flow().phase != UpdatePhase::downloading;
        },
        10'000));
  }

  QTemporaryDir temp;
  ScriptedTransport transport;
  ScriptedInstaller installer;
  PlatformRelease release;
  bool documentPresent = true;
  int exits = 0;
  std::vector<UpdateFlow> history;
};

TEST_F(UpdateFlowTest, DownloadsAtOnceAndReportsProgressOncePerWholePercent) {
  transport.chunks = {4, 5, 1};  // 0.4 %, 0.9 %, 1.0 %, then the rest in 10-byte steps
  // 4 + 5 + 1 + 99 × 10 makes 1000 bytes, the whole body, so from the third chunk on each one ends
  // exactly on a whole percent.
  for (int i = 0; i < 99; ++i) transport.chunks.push_back(10);
  auto flow = makeFlow(&installer);
  offerAndSettle(*flow);

  // Guards the indexing below: a shorter history would be read past its end.
  ASSERT_GE(history.size(), 3u);
  EXPECT_EQ(history[0].phase, UpdatePhase::idle);
  EXPECT_EQ(history[1].phase, UpdatePhase::downloading);
  std::vector<double> progress;
  for (const auto& state : history) {
    if (state.phase == UpdatePhase::downloading) progress.push_back(state.progress);
  }
  ASSERT_GE(progress.size(), 2u);
  // Received bytes run 4, 9, 10, 20 and so on: the first two stay below one percent and add no
  // entry, so the second entry is already 10 / 1000 = 0.01.
  EXPECT_EQ(progress[0], 0.0);
  EXPECT_DOUBLE_EQ(progress[1], 0.01) << "0.4 % and 0.9 % change nothing";
  EXPECT_EQ(progress.size(), 101u);  // the start, then 1 % to 100 %
  EXPECT_EQ(flow->flow().phase, UpdatePhase::ready);
  EXPECT_EQ(flow->flow().progress, 1.0);
  ASSERT_TRUE(flow->flow().file);
  EXPECT_EQ(flow->flow().file->filename(), "karvo-1.4.0-linux-x86_64.tar.gz");

  const size_t changes = history.size();
  flow->build(AppUpdate{release, false});  // the same build keeps the state
  EXPECT_EQ(history.size(), changes);
  flow->build(std::nullopt);
  EXPECT_FALSE(flow->flow().release);
  EXPECT_EQ(flow->flow().phase, UpdatePhase::idle);
}

TEST_F(UpdateFlowTest, DownloadFailuresEndAsRejectedOrFailed) {
  const struct {
    const char* name;
    bool failTransport;
    std::string sha256;
    UpdatePhase phase;
  } cases[] = {
      {"digest mismatch", false, std::string(64, '0'), UpdatePhase::rejected},
      {"transport failure", true, "", UpdatePhase::failed},
  };
  for (const auto& c : cases) {
    transport.failTransport = c.failTransport;
    // The digest is not put back between cases. The transport failure still carries the wrong one,
    // which does not matter there because no body arrives; a later case that needs a good download
    // would have to restore it.
    if (!c.sha256.empty()) release.sha256 = c.sha256;
    auto flow = makeFlow(&installer);
    offerAndSettle(*flow);
    EXPECT_EQ(flow->flow().phase, c.phase) << c.name;
    blockingWait(flow->install());
    // Only the rejected case is checked after the install call; for a failed download the test
    // leaves the outcome open.
    if (c.phase == UpdatePhase::rejected) {
      EXPECT_EQ(installer.installs, 0) << "a rejected release is final";
      EXPECT_EQ(flow->flow().phase, UpdatePhase::rejected);
    }
  }
}

TEST_F(UpdateFlowTest, InstallOutcomesSetThePhase) {
  const struct {
    InstallOutcome outcome;
    UpdatePhase phase;
    int exits;
  } cases[] = {
      {InstallOutcome::started, UpdatePhase::installing, 1},
      {InstallOutcome::openedManually, UpdatePhase::ready, 0},
      {InstallOutcome::needsPermission, UpdatePhase::needsPermission, 0},
      {InstallOutcome::failed, UpdatePhase::failed, 0},
  };
  for (const auto& c : cases) {
    // The exit count belongs to the fixture and would otherwise carry over from the started case,
    // the only one that expects an exit.
    exits = 0;
    installer.result = {c.outcome, c.outcome == InstallOutcome::failed ? "copy failed" : ""};
    auto flow = makeFlow(&installer);
    offerAndSettle(*flow);
    blockingWait(flow->install());
    EXPECT_EQ(flow->flow().phase, c.phase) << static_cast<int>(c.outcome);
    EXPECT_EQ(exits, c.exits);
  }
  // needsPermission: coming back to the foreground tries again.
  installer.result = {InstallOutcome::needsPermission, {}};
  auto flow = makeFlow(&installer);
  offerAndSettle(*flow);
  blockingWait(flow->install());
  // The installer's count includes the calls made in the loop above, so the retry is measured
  // against this value and not against zero.
  const int before = installer.installs;
  flow->resumed();
  // The retry is not handed back as a task to wait for, so the event loop is run until the count
  // moves, for at most five seconds.
  EXPECT_TRUE(QTest::qWaitFor([&] { return installer.installs == before + 1; }, 5'000));
}

TEST_F(UpdateFlowTest, WithoutInstallerOrDocumentTheInstallFails) {
  for (bool withInstaller : {false, true}) {
    // Each pass lacks exactly one thing: first the installer is null with the document present,
    // then the installer is there and the document is not.
    documentPresent = !withInstaller;
    auto flow = makeFlow(withInstaller ? &installer : nullptr);
    offerAndSettle(*flow);
    blockingWait(flow->install());
    EXPECT_EQ(flow->flow().phase, UpdatePhase::failed);
  }
  EXPECT_EQ(installer.installs, 0);
}

// A real install of a 48 MiB release takes seconds; the event loop of the window keeps turning the
// whole time, and the result still comes back to it.
TEST(UpdateFlowInstall, TheEventLoopKeepsTurningWhileARealReleaseInstalls) {
  ensureApp();
  QTemporaryDir temp;
  const std::filesystem::path root = temp.path().toStdString();
  const testing::ReleaseBundles bundles = testing::makeReleaseBundles(root, 48);
  auto tools = std::make_unique<testing::CountedRelaunchTools>();
  // Taken before the move, since the installer owns the tools from then on; valid only as long as
  // they live.
  testing::CountedRelaunchTools* counted = tools.get();
  LinuxUpdateInstaller installer(bundles.installed, std::move(tools));

  int exits = 0;
  UpdateFlowSetup setup;
  setup.installer = &installer;
  setup.folder = root / "karvo-update";
  // No transport is set, so nothing may be fetched; the flow is placed straight into the ready
  // phase with the archive on disk.
  setup.autoDownload = false;
  setup.hasReleaseDocument = [] { return true; };
  setup.exitAction = [&exits] { ++exits; };
  UpdateFlowNotifier flow(std::move(setup));
  flow.present(UpdateFlow{UpdatePhase::ready, bundles.release, 1.0, bundles.archive});

  int ticksWhileInstalling = 0;
  QTimer tick;
  tick.setInterval(1);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    // The timer fires on this thread's event loop, so an install that blocked the loop would give
    // no ticks. Ticks after the exit action are left out, so only the time of the install itself
    // counts.
    if (flow.flow().phase == UpdatePhase::installing && exits == 0) ++ticksWhileInstalling;
  });
  tick.start();
  blockingWait(flow.install());
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(counted->relaunches, 1);
  // The installed bundle began as build 2027, so this shows that the files on disk were really
  // replaced.
  EXPECT_EQ(bundleBuild(bundles.installed), 2028);
  EXPECT_GE(ticksWhileInstalling, 20);
}

TEST(UpdateTexts, EveryPhaseInBothLanguages) {
  ensureApp();
  PlatformRelease release;
  release.version = "1.4.0";
  const struct {
    UpdatePhase phase;
    double progress;
    const char* english;
    const char* englishButton;
    const char* russian;
    const char* russianButton;
    UpdateAction action;
  } cases[] = {
      {UpdatePhase::idle, 0, "Version 1.4.0 is available", "Update", "Доступна версия 1.4.0",
       "Обновить", UpdateAction::install},
      {UpdatePhase::downloading, 0.376, "Downloading 1.4.0… 37%", nullptr, "Загрузка 1.4.0… 37%",
       nullptr, UpdateAction::none},
      {UpdatePhase::ready, 1, "Version 1.4.0 is ready", "Install", "Версия 1.4.0 готова",
       "Установить", UpdateAction::install},
      {UpdatePhase::installing, 1, "Installing the update…", nullptr, "Установка обновления…",
       nullptr, UpdateAction::none},
      {UpdatePhase::needsPermission, 1, "Allow KARVO to install apps, then come back", "Install",
       "Разреши KARVO установку приложений и вернись", "Установить", UpdateAction::install},
      {UpdatePhase::failed, 0, "Update failed", "Try connecting again", "Не удалось обновить",
       "Повторить подключение", UpdateAction::install},
      {UpdatePhase::rejected, 0, "Update failed", nullptr, "Не удалось обновить", nullptr,
       UpdateAction::none},
  };
  // Failed and rejected share their status text; only the button and the action tell them apart.
  // The progress of 0.376 must read 37%, which pins cutting off, as rounding would give 38%.
  for (const auto& c : cases) {
    const UpdateFlow flow{c.phase, release, c.progress, std::nullopt};
    for (UiLanguage language : {UiLanguage::english, UiLanguage::russian}) {
      const bool ru = language == UiLanguage::russian;
      const UpdateDescription d = describe(flow, language);
      EXPECT_EQ(d.status, QString::fromUtf8(ru ? c.russian : c.english));
      const char* button = ru ? c.russianButton : c.englishButton;
      // A null button text in the table means that no button may be offered. The check below looks
      // at both sides first, so a mismatch is reported here and an empty optional is never read.
      EXPECT_EQ(d.button.has_value(), button != nullptr) << c.english;
      if (button && d.button) {
        EXPECT_EQ(*d.button, QString::fromUtf8(button));
      }
      EXPECT_EQ(d.action, c.action) << c.english;
    }
  }
}

}  // namespace
}  // namespace karvo
