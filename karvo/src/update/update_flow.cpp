// Update flow transitions. Every await is followed by a check that the flow still exists and still
// handles the same build; a result that arrives later is dropped.
#include "update/update_flow.h"

#include <QCoro/QCoroFuture>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <cmath>
#include <cstdio>

#include "update/release_download.h"

namespace karvo {

// Drives one release from announcement through download to installation, with _flow as the single
// state that listeners see. build() adopts or clears a release, download() fetches its file, and
// install() fetches it first if needed, then runs the installer on a worker thread. State changes
// go through _set, which emits flowChanged. Since _flow may change during an await, the coroutines
// work on copies of the release and compare builds before they store a download's result.
std::string_view updatePhaseName(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::idle:
      return "idle";
    case UpdatePhase::downloading:
      return "downloading";
    case UpdatePhase::ready:
      return "ready";
    case UpdatePhase::installing:
      return "installing";
    case UpdatePhase::needsPermission:
      return "needsPermission";
    case UpdatePhase::failed:
      return "failed";
    case UpdatePhase::rejected:
      return "rejected";
  }
  return "idle";
}

UpdateFlowNotifier::UpdateFlowNotifier(UpdateFlowSetup setup, QObject* parent)
    : QObject(parent), _setup(std::move(setup)) {
  // One thread makes the pool a queue: the clean-up started here ends before an installation
  // begins, and two installations never overlap.
  _installer.setMaxThreadCount(1);
  if (_setup.cleanUp) _installer.start(_setup.cleanUp);
}

void UpdateFlowNotifier::_set(UpdateFlow flow) {
  _flow = std::move(flow);
  emit flowChanged();
}

void UpdateFlowNotifier::build(const std::optional<AppUpdate>& update) {
  const std::optional<PlatformRelease> release = update ? update->release : std::nullopt;
  if (!release) {
    if (_flow.release || _flow.phase != UpdatePhase::idle) _set(UpdateFlow{});
    return;
  }
  // The same build announced again keeps its progress, file and phase.
  if (_flow.release && _flow.release->build == release->build) return;
  _set(UpdateFlow{UpdatePhase::idle, release, 0.0, std::nullopt});
  if (_setup.autoDownload) {
    // Right after this step, not inside it: the download's first state change follows this one.
    QTimer::singleShot(0, this, [this, release = *release] {
      QCoro::connect(download(release), this, [](const std::optional<std::filesystem::path>&) {});
    });
  }
}

void UpdateFlowNotifier::_progress(long long received, long long total) {
  // An unknown total gives no fraction, and a report that comes after the download phase must not
  // alter the state.
  if (total <= 0 || _flow.phase != UpdatePhase::downloading) return;
  const auto percent = static_cast<long long>(
      std::floor(static_cast<double>(received) * 100.0 / static_cast<double>(total)));
  // Emits only when a whole percent is gained. With 100 of 1000 bytes stored as 0.1, a report of
  // 109 is still 10 percent and is skipped; 110 gives 11 and is published.
  if (static_cast<long long>(std::floor(_flow.progress * 100.0)) >= percent) return;
  UpdateFlow next = _flow;
  next.progress = static_cast<double>(received) / static_cast<double>(total);
  _set(std::move(next));
}

QCoro::Task<std::optional<std::filesystem::path>> UpdateFlowNotifier::download(
    PlatformRelease release) {
  // While a download runs the file is still empty, so a second caller gets nothing; once it is
  // there, it is returned without a new transfer.
  if (_flow.phase == UpdatePhase::downloading || _flow.file) co_return _flow.file;
  UpdateFlow next = _flow;
  next.phase = UpdatePhase::downloading;
  next.progress = 0.0;
  _set(std::move(next));

  QPointer<UpdateFlowNotifier> self(this);
  const long long build = release.build;
  std::optional<std::filesystem::path> file;
  std::string failure;
  bool integrity = false;
  try {
    // The task is made in a statement of its own: GCC 12 destroys temporaries of a co_await's
    // full expression (here the arguments) twice.
    auto task = downloadRelease(
        release, _setup.folder, _setup.transport,
        [self](long long received, long long total) {
          if (self) self->_progress(received, total);
        },
        _setup.idleLimit);
    std::filesystem::path fetched = co_await std::move(task);
    file = std::move(fetched);
  } catch (const ReleaseDownloadException& e) {
    failure = e.toString();
    integrity = e.integrity();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Comes before the failure branch too, so an error of a replaced build cannot mark the new one
  // as failed.
  if (!self || !self->_flow.release || self->_flow.release->build != build) co_return std::nullopt;
  if (!file) {
    std::printf("update: download failed: %s\n", failure.c_str());
    std::fflush(stdout);
    UpdateFlow failed = self->_flow;
    // The difference matters to install(): it refuses a rejected release, while a failed one may
    // be tried again and, having no file, is downloaded anew.
    failed.phase = integrity ? UpdatePhase::rejected : UpdatePhase::failed;
    self->_set(std::move(failed));
    co_return std::nullopt;
  }
  UpdateFlow ready = self->_flow;
  ready.phase = UpdatePhase::ready;
  ready.progress = 1.0;
  ready.file = file;
  self->_set(std::move(ready));
  co_return file;
}

QCoro::Task<void> UpdateFlowNotifier::install() {
  if (!_flow.release || _flow.phase == UpdatePhase::downloading ||
      _flow.phase == UpdatePhase::installing || _flow.phase == UpdatePhase::rejected) {
    co_return;
  }
  const PlatformRelease release = *_flow.release;
  QPointer<UpdateFlowNotifier> self(this);
  std::optional<std::filesystem::path> file = _flow.file;
  if (!file) {
    auto task = download(release);  // arguments outside the co_await (see download())
    std::optional<std::filesystem::path> fetched = co_await std::move(task);
    file = std::move(fetched);
  }
  if (!self || !file) co_return;
  if (!self->_flow.release || self->_flow.release->build != release.build) co_return;
  // Keeps the file in the flow, so a retry goes straight to the installer. It uses self unchecked;
  // callers must have tested it.
  auto fail = [self] {
    UpdateFlow failed = self->_flow;
    failed.phase = UpdatePhase::failed;
    self->_set(std::move(failed));
  };
  // The document check is optional: without the function only the installer is required.
  if (!self->_setup.installer ||
      (self->_setup.hasReleaseDocument && !self->_setup.hasReleaseDocument())) {
    fail();
    co_return;
  }
  UpdateFlow installing = self->_flow;
  installing.phase = UpdatePhase::installing;
  self->_set(std::move(installing));

  // Unpacking, checking and copying a release takes seconds: the window, the single-instance
  // socket and the watchdog keep being served meanwhile.
  QFuture<InstallResult> running =
      QtConcurrent::run(&self->_installer, [installer = self->_setup.installer, file = *file,
                                            release]() -> InstallResult {
        try {
          return installer->install(file, release);
        } catch (const std::exception& e) {
          return {InstallOutcome::failed, e.what()};
        }
      });
  const InstallResult result = co_await running;
  if (!self) co_return;
  switch (result.outcome) {
    case InstallOutcome::started:
      // The phase stays at installing, so another install() is refused while the application
      // exits.
      if (self->_setup.exitAction) self->_setup.exitAction();
      break;
    case InstallOutcome::needsPermission: {
      UpdateFlow next = self->_flow;
      next.phase = UpdatePhase::needsPermission;
      self->_set(std::move(next));
      break;
    }
    case InstallOutcome::openedManually: {
      UpdateFlow next = self->_flow;
      // Back to ready, because the outcome of a manual installation is not known here and the user
      // may start it again.
      next.phase = UpdatePhase::ready;
      self->_set(std::move(next));
      break;
    }
    case InstallOutcome::failed:
      std::printf("update: install failed: %s\n", result.message.c_str());
      std::fflush(stdout);
      fail();
      break;
  }
}

// Takes up an installation that stopped for a missing permission, once canInstall() agrees.
// install() accepts this phase and reuses the downloaded file.
void UpdateFlowNotifier::resumed() {
  if (_flow.phase == UpdatePhase::needsPermission && _setup.installer &&
      _setup.installer->canInstall()) {
    QCoro::connect(install(), this, [] {});
  }
}

}  // namespace karvo
