// Linux installer. The swap keeps a complete bundle at the installed path at every instant: the
// new copy is staged beside it and exchanged in one renameat2; only where the file system cannot
// exchange does it fall back to two renames, restoring the old bundle if the second fails, and a
// later attempt first puts a stranded "previous" back before clearing anything.
#include "update/linux_update_installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <cerrno>
#include <cstdlib>

#include "update/release_download.h"

namespace karvo {

namespace fs = std::filesystem;

namespace {

InstallResult failed(std::string message) {
  return {InstallOutcome::failed, std::move(message)};
}

bool present(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void removeQuietly(const fs::path& path) {
  std::error_code ignored;  // a leftover is removed again by the next attempt
  fs::remove_all(path, ignored);
}

}  // namespace

LinuxUpdateInstaller::LinuxUpdateInstaller(std::optional<fs::path> bundle,
                                           std::unique_ptr<InstallTools> tools)
    : _bundle(std::move(bundle)), _tools(std::move(tools)) {}

std::optional<fs::path> LinuxUpdateInstaller::runningBundle() {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  const fs::path bin = exe.parent_path();
  if (bin.filename() != "bin" || !fs::is_regular_file(bin / "app-info.json", error)) {
    return std::nullopt;
  }
  return bin.parent_path();
}

bool LinuxUpdateInstaller::writable(const fs::path& folder) {
  const fs::path probe = folder / ".karvo-write-probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return ::unlink(probe.c_str()) == 0;
}

InstallResult LinuxUpdateInstaller::install(const fs::path& file, const PlatformRelease& release) {
  if (!_bundle || !writable(_bundle->parent_path())) {
    if (std::string problem = _tools->open(file); !problem.empty()) return failed(problem);
    return {InstallOutcome::openedManually, {}};
  }
  if (!releaseFileMatches(file, release)) return failed("dmg changed");

  // The unpack folder is private (mkdtemp makes it 0700) and removed in every case.
  std::string pattern = (fs::path(QDir::tempPath().toStdString()) / "karvo-dmg-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return failed("cannot create the unpack folder");
  const fs::path unpacked(pattern);
  InstallResult result;
  if (std::string problem = _tools->unpack(file, unpacked); !problem.empty()) {
    result = failed(problem);
  } else {
    result = swap(*_bundle, unpacked / "karvo", release.build);
  }
  removeQuietly(unpacked);
  return result;
}

InstallResult LinuxUpdateInstaller::swap(const fs::path& bundle, const fs::path& newApp,
                                         long long build) {
  if (!_tools->signedByUs(newApp) || _tools->buildOf(newApp) != build) {
    return failed("not the signed build");
  }
  const fs::path parent = bundle.parent_path();
  const std::string name = bundle.filename().string();
  const fs::path staging = parent / ("." + name + "-update");
  const fs::path previous = parent / ("." + name + "-previous");

  // An earlier attempt that died between its two renames left the only copy in "previous".
  if (!present(bundle) && present(previous)) {
    if (auto error = _tools->rename(previous, bundle)) {
      return failed("cannot restore the previous app: " + error.message());
    }
  }
  if (!present(bundle)) return failed("the installed app is missing");
  removeQuietly(staging);
  removeQuietly(previous);

  if (!_tools->copy(newApp, staging).empty() || !_tools->signedByUs(staging) ||
      _tools->buildOf(staging) != build) {
    removeQuietly(staging);
    return failed("copy failed");
  }

  const std::error_code exchanged = _tools->exchange(staging, bundle);
  if (!exchanged) {
    removeQuietly(staging);  // now the old bundle
  } else if (exchanged == std::errc::not_supported) {
    if (auto error = _tools->rename(bundle, previous)) {
      removeQuietly(staging);
      return failed(error.message());
    }
    if (auto error = _tools->rename(staging, bundle)) {
      const std::error_code restored = _tools->rename(previous, bundle);
      removeQuietly(staging);
      return failed(error.message() + (restored ? "; the previous app stays at " + previous.string()
                                                : std::string()));
    }
    removeQuietly(previous);
  } else {
    removeQuietly(staging);
    return failed(exchanged.message());
  }

  if (std::string problem = _tools->relaunchAfter(::getpid(), bundle); !problem.empty()) {
    return failed(problem);
  }
  return {InstallOutcome::started, {}};
}

}  // namespace karvo
