// The update flow: from the offered release to a downloaded, checked file and on the user's
// request to an installation. Holds the flow's state, replaced as a whole on every change.
#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QThreadPool>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "update/release_document.h"
#include "update/release_transport.h"
#include "update/update_installer.h"

namespace karvo {

enum class UpdatePhase { idle, downloading, ready, installing, needsPermission, failed, rejected };

// The phase's name as written above ("idle", "needsPermission", ...).
[[nodiscard]] std::string_view updatePhaseName(UpdatePhase phase);

struct UpdateFlow {
  UpdatePhase phase = UpdatePhase::idle;
  std::optional<PlatformRelease> release;
  double progress = 0.0;  // 0.0 to 1.0
  std::optional<std::filesystem::path> file;
};

struct UpdateFlowSetup {
  ReleaseTransport* transport = nullptr;  // outlives the flow
  UpdateInstaller* installer = nullptr;   // none on a platform without one; outlives the flow
  std::filesystem::path folder;           // the private update folder
  bool autoDownload = true;
  // Whether the current manifest still carries a release document.
  std::function<bool()> hasReleaseDocument;
  // Ends the process (status 0) once the installer has started the new version.
  std::function<void()> exitAction;
  std::chrono::milliseconds idleLimit = std::chrono::seconds(60);
  // Clears what an interrupted install left; run once off the UI thread, before any install.
  std::function<void()> cleanUp;
};

class UpdateFlowNotifier : public QObject {
  Q_OBJECT
 public:
  explicit UpdateFlowNotifier(UpdateFlowSetup setup, QObject* parent = nullptr);

  [[nodiscard]] const UpdateFlow& flow() const noexcept { return _flow; }

  // The update derived from the manifest changed; none while it is being computed.
  void build(const std::optional<AppUpdate>& update);
  // The user's action; does nothing while downloading, installing or after a rejection.
  QCoro::Task<void> install();
  // The app came back to the foreground.
  void resumed();
  // Development fixtures: shows `flow` as it is, starting no download.
  void present(UpdateFlow flow) { _set(std::move(flow)); }
  // Downloads the release unless a download runs or a file is there; the file or none.
  QCoro::Task<std::optional<std::filesystem::path>> download(PlatformRelease release);

 signals:
  void flowChanged();

 private:
  void _set(UpdateFlow flow);
  void _progress(long long received, long long total);

  UpdateFlowSetup _setup;
  UpdateFlow _flow;
  // Runs the installer off the UI thread, one install at a time. Declared last: destroying the
  // flow waits here for a running install, which uses the installer the setup names.
  QThreadPool _installer;
};

enum class UpdateAction { none, install };
enum class UiLanguage { english, russian };

struct UpdateDescription {
  QString status;
  std::optional<QString> button;
  UpdateAction action = UpdateAction::none;
};

// The status text, button label and action of a flow, in the language given.
[[nodiscard]] UpdateDescription describe(const UpdateFlow& flow, UiLanguage language);

}  // namespace karvo
