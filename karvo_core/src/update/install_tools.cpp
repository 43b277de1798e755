// Linux install tools: tar for unpacking, the in-process bundle manifest check, cp -a, renameat2,
// the desktop opener, and a detached /bin/sh starter for the relaunch.
#include "update/install_tools.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QProcess>
#include <QStringList>
#include <cerrno>
#include <sstream>

namespace karvo {

namespace fs = std::filesystem;

namespace {

// Waits for the old app by polling its pid (at most 30 s: 300 × 0.1 s), then replaces itself with
// the new bundle's app. If the old app never ends nothing is started: the app is single-instance,
// and a new one would only hand over to the old one and vanish.
constexpr const char* kStarter =
    "i=0; while kill -0 \"$1\" 2>/dev/null; do i=$((i+1)); [ \"$i\" -gt 300 ] && exit 1; "
    "sleep 0.1; done; exec \"$0/bin/KARVO\"";

// A member name that stays inside the archive's top folder "karvo".
bool acceptableMember(const std::string& name) {
  std::string path = name;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path != "karvo" && path.rfind("karvo/", 0) != 0) return false;
  std::istringstream segments(path);
  std::string segment;
  while (std::getline(segments, segment, '/')) {
    if (segment == "..") return false;
  }
  return true;
}

// Walks the unpacked tree (never following links): only folders, files and links that resolve
// inside the top folder.
std::string checkUnpacked(const fs::path& top) {
  std::error_code error;
  for (fs::recursive_directory_iterator it(top, fs::directory_options::none, error), end;
       !error && it != end; it.increment(error)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) return "cannot read an unpacked entry";
    if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) continue;
    if (!S_ISLNK(st.st_mode)) return "special file in the archive: " + it->path().string();
    const fs::path target = fs::read_symlink(it->path(), error);
    if (error || target.is_absolute()) return "link leaving the archive: " + it->path().string();
    const fs::path resolved = (it->path().parent_path() / target).lexically_normal();
    const auto relative = resolved.lexically_relative(top);
    if (relative.empty() || *relative.begin() == "..") {
      return "link leaving the archive: " + it->path().string();
    }
  }
  if (error) return "cannot list the unpacked archive";
  return {};
}

}  // namespace

ToolRun runTool(const std::string& program, const std::vector<std::string>& arguments,
                int timeoutMs) {
  QProcess process;
  QStringList args;
  for (const auto& a : arguments) args << QString::fromStdString(a);
  process.setStandardInputFile(QProcess::nullDevice());
  process.start(QString::fromStdString(program), args);
  ToolRun run;
  if (!process.waitForStarted(10'000)) {
    run.errors = program + ": cannot start: " + process.errorString().toStdString();
    return run;
  }
  if (!process.waitForFinished(timeoutMs)) {
    process.kill();
    process.waitForFinished(5'000);
    run.errors = program + ": did not finish in time";
    return run;
  }
  run.output = process.readAllStandardOutput().toStdString();
  run.errors = process.readAllStandardError().toStdString();
  if (process.exitStatus() == QProcess::NormalExit) run.status = process.exitCode();
  return run;
}

LinuxInstallTools::LinuxInstallTools(BundleIdentity identity, std::string opener)
    : _identity(std::move(identity)), _opener(std::move(opener)) {}

std::string LinuxInstallTools::unpack(const fs::path& archive, const fs::path& into) {
  const ToolRun list = runTool("tar", {"-tzf", archive.string()});
  if (list.status != 0) return "tar: " + list.errors;
  std::istringstream names(list.output);
  std::string name;
  while (std::getline(names, name)) {
    if (!acceptableMember(name)) return "refused archive member: " + name;
  }
  const ToolRun extract =
      runTool("tar", {"-xzf", archive.string(), "--no-same-owner", "-p", "-C", into.string()});
  if (extract.status != 0) return "tar: " + extract.errors;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(into, error)) {
    if (entry.path().filename() != "karvo") return "archive holds more than the karvo folder";
  }
  struct stat st {};
  if (::lstat((into / "karvo").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return "archive has no karvo folder";
  }
  return checkUnpacked(into / "karvo");
}

bool LinuxInstallTools::signedByUs(const fs::path& bundle) {
  return bundleProblem(bundle, _identity).empty();
}

std::optional<long long> LinuxInstallTools::buildOf(const fs::path& bundle) {
  return bundleBuild(bundle);
}

std::string LinuxInstallTools::copy(const fs::path& from, const fs::path& to) {
  const ToolRun run = runTool("cp", {"-a", "--", from.string(), to.string()});
  if (run.status != 0) return "cp: " + run.errors;
  return {};
}

std::error_code LinuxInstallTools::exchange(const fs::path& a, const fs::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
  if (errno == EINVAL || errno == ENOSYS) return std::make_error_code(std::errc::not_supported);
  return {errno, std::generic_category()};
}

std::error_code LinuxInstallTools::rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return {errno, std::generic_category()};
}

std::string LinuxInstallTools::open(const fs::path& file) {
  const ToolRun run = runTool(_opener, {file.string()}, 60'000);
  if (run.status == 0) return {};
  if (run.status < 0) return run.errors;
  return _opener + ": exit status " + std::to_string(run.status) +
         (run.errors.empty() ? std::string() : ": " + run.errors);
}

std::string LinuxInstallTools::relaunchAfter(pid_t pid, const fs::path& bundle) {
  // Everything the children need is prepared before fork: only async-signal-safe calls follow.
  const std::string bundleText = bundle.string();
  const std::string pidText = std::to_string(pid);
  const char* argv[] = {"/bin/sh", "-c", kStarter, bundleText.c_str(), pidText.c_str(), nullptr};
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return "relaunch: pipe failed";
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return "relaunch: fork failed";
  }
  if (child == 0) {
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      const int null = ::open("/dev/null", O_RDONLY);
      if (null >= 0) ::dup2(null, STDIN_FILENO);
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      ::execv("/bin/sh", const_cast<char* const*>(argv));
      const char failed = 1;
      (void)!::write(report[1], &failed, 1);
      ::_exit(127);
    }
    ::_exit(grandchild < 0 ? 1 : 0);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  char failed = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &failed, 1);  // closed on exec: 0 bytes means the starter runs
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || n > 0) return "relaunch: cannot start";
  return {};
}

}  // namespace karvo
