// The screenshot gallery (a development tool): every state of the key, home and report screens
// that a reviewer looks at, in English and Russian, written as PNGs into the folder given.
//   xvfb-run -a karvo_screen_gallery OUTPUT_FOLDER
#include <QDir>
#include <QGuiApplication>
#include <cstdio>
#include <functional>
#include <vector>

#include "screen_fixture.h"

using namespace karvo;
using namespace karvo::screens;
using namespace std::chrono_literals;

namespace {

// Renders a table of named screen states to PNG files, once per language. For each entry main()
// resets the one shared fixture, runs the entry's set-up function, lets the window settle and
// captures it. Set-up functions therefore start from a disconnected, online state with a ready
// subscription, and change only what their picture needs. The helpers cover steps that several
// entries share, and failed writes are counted into the exit code.
struct Shot {
  // Becomes part of the file name and is what the filter matches, so it must be unique: a
  // duplicate would overwrite the earlier picture.
  const char* name;
  std::function<void(ScreenFixture&)> setUp;
};

// Runs the key screen's own submit path. What the import answers, or whether it is held, must be
// scripted before the call.
void typeAndSubmit(ScreenFixture& f, const QString& text) {
  f.show(QStringLiteral("/key"));
  f.key->edit(text);
  f.key->submit();
  ScreenFixture::settle();
}

// Shared by both update shots, which differ in the flag passed beside it and in the fixture's
// `updateRequired` cell.
PlatformRelease release() {
  return PlatformRelease{"1.4.0",
                         3000,
                         48'000'000,
                         std::string(64, 'a'),
                         {"https://localhost:8443/releases/karvo-1.4.0.tar.gz"}};
}

void fail(ScreenFixture& f, DiagRefusal refusal) {
  // Set before send(), because the scripted sending completes with whatever answer it finds.
  f.reportAnswer = DiagRefused{refusal, 0, std::nullopt};
  f.show(QStringLiteral("/report"));
  f.report->setComment(QStringLiteral("The VPN drops every few minutes on my home Wi-Fi."));
  f.report->send();
  ScreenFixture::settle();
}

const std::vector<Shot>& shots() {
  // Built on the first call and kept; the order here is the order of capture.
  static const std::vector<Shot> all = {
      {"key-idle",
       [](ScreenFixture& f) {
         // reset() leaves a ready subscription, so the shots of a first key replace it with a
         // default snapshot.
         f.subscription.present(SubscriptionSnapshot{});
         f.show(QStringLiteral("/key"));
       }},
      {"key-checking",
       [](ScreenFixture& f) {
         f.subscription.present(SubscriptionSnapshot{});
         // Must precede the submit, or the scripted import would commit at once. The next reset()
         // lets the waiting task finish.
         f.holdImport = true;
         typeAndSubmit(f, QStringLiteral("my-access-key-2048"));
       }},
      {"key-error-empty",
       [](ScreenFixture& f) {
         f.subscription.present(SubscriptionSnapshot{});
         typeAndSubmit(f, QStringLiteral("  "));
       }},
      {"key-error-invalid",
       [](ScreenFixture& f) {
         f.subscription.present(SubscriptionSnapshot{});
         // No import answer is scripted and the default one commits, so an error here has to come
         // from the key text itself.
         typeAndSubmit(f, QStringLiteral("abc"));
       }},
      {"key-error-service",
       [](ScreenFixture& f) {
         f.subscription.present(SubscriptionSnapshot{});
         // The refusal carries its own snapshot, which the fixture does not present: the
         // subscription stays the default one set above.
         f.importAnswer = ImportRefused{fixtureSnapshot("unreachable")};
         typeAndSubmit(f, QStringLiteral("my-access-key-2048"));
       }},
      {"key-error-limit",
       [](ScreenFixture& f) {
         f.subscription.present(SubscriptionSnapshot{});
         f.importAnswer = ImportRefused{fixtureSnapshot("deviceLimit")};
         typeAndSubmit(f, QStringLiteral("my-access-key-2048"));
       }},
      {"key-replacing",
       [](ScreenFixture& f) {
         // The ready subscription from reset() stays in place, so the link brings a new key while
         // one is already in use.
         f.shell->openImport(
             QStringLiteral("karvo://import?manifest=https://localhost:8443/app/new-key-4096"),
             nullptr);
         f.show(QStringLiteral("/key"));
       }},
      {"home-off", [](ScreenFixture& f) { f.show(QStringLiteral("/")); }},
      {"home-connecting",
       [](ScreenFixture& f) {
         f.show(QStringLiteral("/"));
         // The cells are written directly instead of tapping connect, which would run on to
         // connected unless held.
         f.inFlight = true;
         f.setTunnel(TunnelState::connecting);
       }},
      {"home-connected",
       [](ScreenFixture& f) {
         f.selectedTag = QStringLiteral("de-1");
         f.show(QStringLiteral("/"));
         f.setTunnel(TunnelState::connected);
         f.setSession(100h + 5min + 7s);
       }},
      {"home-connected-ticking",
       [](ScreenFixture& f) {
         f.selectedTag = QStringLiteral("de-1");
         f.show(QStringLiteral("/"));
         f.setTunnel(TunnelState::connected);
         f.setSession(100h + 5min + 7s);
         // About 2.1 s here and 0.3 s in main() pass after the session is set, so the elapsed time
         // goes from 100:05:07 to roughly 100:05:09.
         ScreenFixture::settle(2100);
       }},
      {"home-reconnecting",
       [](ScreenFixture& f) {
         f.show(QStringLiteral("/"));
         f.setTunnel(TunnelState::connected);
         f.setSession(1h + 2min + 3s);
         // Lets the screen take in the connected state first. The change to reconnecting leaves
         // the session clock running.
         ScreenFixture::settle();
         f.setTunnel(TunnelState::reconnecting);
       }},
      {"home-offline",
       [](ScreenFixture& f) {
         f.online = false;
         f.show(QStringLiteral("/"));
       }},
      {"home-permission",
       [](ScreenFixture& f) {
         // The failure is in place before the error state, so whatever reacts to that state
         // already finds its reason.
         f.failure = ConnectFailure{ConnectFailureKind::permission, "vpn permission denied", true};
         f.setTunnel(TunnelState::error);
         f.show(QStringLiteral("/"));
       }},
      {"home-connection",
       [](ScreenFixture& f) {
         f.failure = ConnectFailure{ConnectFailureKind::connection, "core exited", true};
         f.setTunnel(TunnelState::error);
         f.show(QStringLiteral("/"));
       }},
      {"home-servers",
       [](ScreenFixture& f) {
         f.subscription.present(fixtureSnapshot("ready", false));
         f.show(QStringLiteral("/"));
       }},
      {"home-expired-before",
       [](ScreenFixture& f) {
         f.subscription.present(fixtureSnapshot("inactive"));
         f.show(QStringLiteral("/"));
       }},
      {"home-expired-after",
       [](ScreenFixture& f) {
         f.subscription.present(fixtureSnapshot("inactive"));
         f.show(QStringLiteral("/"));
         // The only difference from the shot before: the same inactive subscription, after a tap.
         f.home->tap();
       }},
      {"home-update-required",
       [](ScreenFixture& f) {
         f.update->build(AppUpdate{release(), true});
         f.updateRequired = true;
         f.show(QStringLiteral("/"));
       }},
      {"home-update-available",
       [](ScreenFixture& f) {
         f.update->build(AppUpdate{release(), false});
         f.show(QStringLiteral("/"));
       }},
      {"home-storage",
       [](ScreenFixture& f) {
         SubscriptionSnapshot s = fixtureSnapshot("storageFailure");
         // fixtureSnapshot() puts a manifest with locations into any phase; this shot needs a
         // snapshot without one.
         s.manifest.reset();
         f.subscription.present(s);
         f.show(QStringLiteral("/"));
       }},
      {"home-watchdog",
       [](ScreenFixture& f) {
         f.watchdogGaveUp = true;
         f.show(QStringLiteral("/"));
       }},
      {"report-idle", [](ScreenFixture& f) { f.show(QStringLiteral("/report")); }},
      {"report-disclosure",
       [](ScreenFixture& f) {
         f.show(QStringLiteral("/report"));
         f.report->toggleDisclosure();
       }},
      {"report-sending",
       [](ScreenFixture& f) {
         f.holdReport = true;
         f.show(QStringLiteral("/report"));
         f.report->setComment(QStringLiteral("The VPN drops every few minutes on my home Wi-Fi."));
         f.report->send();
       }},
      {"report-sent",
       [](ScreenFixture& f) {
         f.show(QStringLiteral("/report"));
         f.report->setComment(QStringLiteral("The VPN drops every few minutes on my home Wi-Fi."));
         // The answer is the one restored by reset(), DiagSent with "4182". The settling in main()
         // gives the screen time to show it.
         f.report->send();
       }},
      {"report-failed-unknown-key", [](ScreenFixture& f) { fail(f, DiagRefusal::unknownKey); }},
      {"report-failed-rejected", [](ScreenFixture& f) { fail(f, DiagRefusal::rejected); }},
      {"report-failed-too-often", [](ScreenFixture& f) { fail(f, DiagRefusal::tooOften); }},
      {"report-failed-moving", [](ScreenFixture& f) { fail(f, DiagRefusal::moving); }},
      {"report-failed-unavailable", [](ScreenFixture& f) { fail(f, DiagRefusal::unavailable); }},
      {"report-failed-network-online", [](ScreenFixture& f) { fail(f, DiagRefusal::network); }},
      {"report-failed-network-offline",
       [](ScreenFixture& f) {
         // Same refusal as the shot before; only the connectivity cell differs.
         f.online = false;
         fail(f, DiagRefusal::network);
       }},
  };
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  // Declared before the fixture, so it outlives the view. Qt also removes the options it
  // recognises from argc, which is why the count is checked afterwards.
  QGuiApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: karvo_screen_gallery OUTPUT_FOLDER [NAME_FILTER]\n");
    return 2;
  }
  const QDir out(QString::fromLocal8Bit(argv[1]));
  // If the folder cannot be made, the captures fail and are counted below.
  QDir().mkpath(out.path());
  const QString filter = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
  ScreenFixture fixture;
  int failures = 0;
  for (const QString& language : {QStringLiteral("en"), QStringLiteral("ru")}) {
    // Set once per language, since reset() does not change it.
    fixture.setLanguage(language);
    for (const Shot& shot : shots()) {
      const QString name = QString::fromUtf8(shot.name);
      // A case-sensitive substring match: "report-failed" selects seven shots, so fourteen files
      // over both languages. A filter that matches nothing writes nothing and still exits with 0.
      if (!filter.isEmpty() && !name.contains(filter)) continue;
      fixture.reset();
      shot.setUp(fixture);
      ScreenFixture::settle(300);
      // For example "en-home-off.png".
      const QString file = out.filePath(language + QLatin1Char('-') + name + ".png");
      if (!fixture.capture(file)) {
        std::fprintf(stderr, "gallery: could not write %s\n", qPrintable(file));
        ++failures;
      }
    }
  }
  // The last shot may have left a task held, so it is released before the fixture is destroyed.
  fixture.reset();
  return failures == 0 ? 0 : 1;
}
