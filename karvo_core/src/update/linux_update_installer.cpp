// Linux installer. The installed bundle path is, after the first update, a symbolic link to a
// versioned folder beside it (".NAME-BUILD"). An update copies the new bundle into a new versioned
// folder, makes a spare link to it and renames that link over the bundle path: rename(2) replaces
// it atomically on every file system with links, so a crash at any point leaves the old or the
// new app at the path. The first update of a plain folder exchanges the spare link and the folder
// with renameat2(RENAME_EXCHANGE); where that is missing the archive is opened for the user
// instead, since two renames would leave a moment with no app. Folders no longer pointed at are
// removed at the next start, not at once: the old app may still read from its folder until it
// ends.
#include "update/linux_update_installer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <cerrno>
#include <cstdlib>

#include "update/release_download.h"

namespace karvo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUnpackPrefix = "karvo-dmg-";

InstallResult failed(std::string message) {
  return {InstallOutcome::failed, std::move(message)};
}

bool present(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void removeQuietly(const fs::path& path) {
  std::error_code ignored;  // a leftover is removed again at the next start
  fs::remove_all(path, ignored);
}

// The folder name the bundle link points at, when the bundle is such a link.
std::optional<std::string> linkedFolder(const fs::path& bundle) {
  struct stat st {};
  if (::lstat(bundle.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  std::error_code error;
  const fs::path target = fs::read_symlink(bundle, error);
  if (error) return std::nullopt;
  return target.string();
}

// ".NAME-DIGITS" or ".NAME-DIGITS-b": a versioned folder of this bundle.
bool versionedName(const std::string& file, const std::string& name) {
  const std::string prefix = "." + name + "-";
  if (file.rfind(prefix, 0) != 0) return false;
  std::string rest = file.substr(prefix.size());
  if (rest.size() > 2 && rest.compare(rest.size() - 2, 2, "-b") == 0) rest.resize(rest.size() - 2);
  return !rest.empty() && rest.find_first_not_of("0123456789") == std::string::npos;
}

// A private unpack folder, locked while its install runs: the start-up clean-up skips it then.
class UnpackFolder {
 public:
  UnpackFolder() {
    std::string pattern = (fs::path(QDir::tempPath().toStdString()) / kUnpackPrefix).string();
    pattern += "XXXXXX";
    if (!::mkdtemp(pattern.data())) return;  // private: mkdtemp makes it 0700
    _path = pattern;
    _fd = ::open(_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (_fd >= 0) ::flock(_fd, LOCK_EX);
  }
  ~UnpackFolder() {
    if (!_path.empty()) removeQuietly(_path);
    if (_fd >= 0) ::close(_fd);
  }
  UnpackFolder(const UnpackFolder&) = delete;
  UnpackFolder& operator=(const UnpackFolder&) = delete;
  [[nodiscard]] const fs::path& path() const noexcept { return _path; }

 private:
  fs::path _path;
  int _fd = -1;
};

}  // namespace

LinuxUpdateInstaller::LinuxUpdateInstaller(std::optional<fs::path> bundle,
                                           std::unique_ptr<InstallTools> tools)
    : _bundle(std::move(bundle)), _tools(std::move(tools)) {}

std::optional<fs::path> LinuxUpdateInstaller::runningBundle() {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return bundleOf(exe);
}

std::optional<fs::path> LinuxUpdateInstaller::bundleOf(const fs::path& executable) {
  std::error_code error;
  const fs::path bin = executable.parent_path();
  if (bin.filename() != "bin" || !fs::is_regular_file(bin / "app-info.json", error)) {
    return std::nullopt;
  }
  const fs::path folder = bin.parent_path();
  // The kernel resolves links in /proc/self/exe: an updated install runs from the versioned
  // folder, and the bundle is the link beside it that points there.
  const std::string folderName = folder.filename().string();
  if (!folderName.empty() && folderName.front() == '.') {
    for (fs::directory_iterator it(folder.parent_path(), error), end; !error && it != end;
         it.increment(error)) {
      if (linkedFolder(it->path()) == folderName) return it->path();
    }
  }
  return folder;
}

bool LinuxUpdateInstaller::writable(const fs::path& folder) {
  const fs::path probe = folder / ".karvo-write-probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return ::unlink(probe.c_str()) == 0;
}

void LinuxUpdateInstaller::cleanUp(const fs::path& bundle) {
  const fs::path parent = bundle.parent_path();
  const std::string name = bundle.filename().string();
  const fs::path previous = parent / ("." + name + "-previous");
  // An older installer that died between its two renames left the only copy in "previous".
  if (!present(bundle) && present(previous)) {
    std::error_code ignored;
    fs::rename(previous, bundle, ignored);
  }
  const std::optional<std::string> current = linkedFolder(bundle);
  std::error_code error;
  std::vector<fs::path> leftovers;
  for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
    const std::string file = it->path().filename().string();
    if (current && file == *current) continue;
    if (file == "." + name + "-link" || file == "." + name + "-update" ||
        (file == "." + name + "-previous" && present(bundle)) || versionedName(file, name)) {
      leftovers.push_back(it->path());
    }
  }
  for (const fs::path& leftover : leftovers) removeQuietly(leftover);

  const fs::path temp = QDir::tempPath().toStdString();
  leftovers.clear();
  for (fs::directory_iterator it(temp, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().rfind(kUnpackPrefix, 0) != 0) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // Only our own folders, and none an install is unpacking into right now.
    if (::fstat(fd, &st) == 0 && st.st_uid == ::getuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      leftovers.push_back(it->path());
    }
    ::close(fd);
  }
  for (const fs::path& leftover : leftovers) removeQuietly(leftover);
}

InstallResult LinuxUpdateInstaller::install(const fs::path& file, const PlatformRelease& release) {
  const auto openForUser = [&]() -> InstallResult {
    if (std::string problem = _tools->open(file); !problem.empty()) return failed(problem);
    return {InstallOutcome::openedManually, {}};
  };
  if (!_bundle || !writable(_bundle->parent_path())) return openForUser();
  if (!releaseFileMatches(file, release)) return failed("dmg changed");

  InstallResult result;
  {
    const UnpackFolder unpacked;  // removed in every case
    if (unpacked.path().empty()) return failed("cannot create the unpack folder");
    if (std::string problem = _tools->unpack(file, unpacked.path()); !problem.empty()) {
      result = failed(problem);
    } else {
      result = swap(*_bundle, unpacked.path() / "karvo", release.build);
    }
  }
  if (result.outcome == InstallOutcome::openedManually) return openForUser();
  return result;
}

InstallResult LinuxUpdateInstaller::swap(const fs::path& bundle, const fs::path& newApp,
                                         long long build) {
  if (!_tools->signedByUs(newApp) || _tools->buildOf(newApp) != build) {
    return failed("not the signed build");
  }
  const fs::path parent = bundle.parent_path();
  const std::string name = bundle.filename().string();
  const fs::path previous = parent / ("." + name + "-previous");

  // An older installer that died between its two renames left the only copy in "previous".
  if (!present(bundle) && present(previous)) {
    if (auto error = _tools->rename(previous, bundle)) {
      return failed("cannot restore the previous app: " + error.message());
    }
  }
  if (!present(bundle)) return failed("the installed app is missing");
  // A link the user made to a folder elsewhere is replaced like ours; that folder is left alone.
  const std::optional<std::string> current = linkedFolder(bundle);
  cleanUp(bundle);

  std::string version = "." + name + "-" + std::to_string(build);
  if (current == version) version += "-b";  // the same build again: the other slot
  const fs::path staging = parent / version;
  removeQuietly(staging);
  if (!_tools->copy(newApp, staging).empty() || !_tools->signedByUs(staging) ||
      _tools->buildOf(staging) != build) {
    removeQuietly(staging);
    return failed("copy failed");
  }

  const fs::path spare = parent / ("." + name + "-link");
  removeQuietly(spare);
  if (auto error = _tools->link(version, spare)) {
    removeQuietly(staging);
    return failed(error.message());
  }
  if (current) {
    // The old versioned folder stays until the next start: this app still runs from it.
    if (auto error = _tools->rename(spare, bundle)) {
      removeQuietly(spare);
      removeQuietly(staging);
      return failed(error.message());
    }
  } else if (const std::error_code exchanged = _tools->exchange(spare, bundle)) {
    removeQuietly(spare);
    removeQuietly(staging);
    if (exchanged == std::errc::not_supported) return {InstallOutcome::openedManually, {}};
    return failed(exchanged.message());
  }
  // After an exchange the old plain folder sits at the spare link's name until the next start.

  if (std::string problem = _tools->relaunchAfter(::getpid(), bundle); !problem.empty()) {
    return failed(problem);
  }
  return {InstallOutcome::started, {}};
}

}  // namespace karvo
