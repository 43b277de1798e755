// Linux install tools: libarchive for unpacking (each member through the entry gate before it is
// written), the in-process bundle manifest check, cp -a, renameat2, the desktop opener, and a
// detached /bin/sh starter for the relaunch.
#include "update/install_tools.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QProcess>
#include <QStringList>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "update/archive_entry_gate.h"

namespace karvo {

namespace fs = std::filesystem;

namespace {

// Waits for the old app by polling its pid (at most 30 s: 300 × 0.1 s), then replaces itself with
// the new bundle's app. If the old app never ends nothing is started: the app is single-instance,
// and a new one would only hand over to the old one and vanish.
constexpr const char* kStarter =
    "i=0; while kill -0 \"$1\" 2>/dev/null; do i=$((i+1)); [ \"$i\" -gt 300 ] && exit 1; "
    "sleep 0.1; done; exec \"$0/bin/KARVO\"";

// Owns one file descriptor and closes it at the end of its life; a negative number means none.
// Declaring the moves leaves the class without copies, so two objects do not close the same
// descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : _fd(fd) {}
  ~Fd() {
    if (_fd >= 0) ::close(_fd);
  }
  Fd(Fd&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    // The swap leaves the old descriptor in the source, whose destructor closes it. openFolder
    // relies on this to let go of each folder as it steps into the next.
    std::swap(_fd, other._fd);
    return *this;
  }
  [[nodiscard]] int get() const noexcept { return _fd; }

 private:
  int _fd;
};

// Opens the folder `relative` (below `root`), refusing links on the way: every folder on it was
// made by this unpacker.
Fd openFolder(int root, const fs::path& relative) {
  // Works on a duplicate, so the caller keeps root. An empty path yields the duplicate itself,
  // which serves as the parent of the top folder; karvo/bin opens karvo and then bin inside it. A
  // failed step ends the walk with a negative descriptor.
  Fd at(::dup(root));
  for (const auto& segment : relative) {
    if (at.get() < 0) break;
    at = Fd(::openat(at.get(), segment.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return at;
}

// pwrite may take fewer bytes than asked, so the loop goes on with the rest: of 10 bytes at offset
// 100, a write of 4 leaves 6 for offset 104. Explicit offsets also let the caller skip holes
// without seeking.
bool writeAll(int fd, const void* bytes, size_t length, off_t offset) {
  const char* at = static_cast<const char*>(bytes);
  while (length > 0) {
    const ssize_t n = ::pwrite(fd, at, length, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    length -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

ArchiveMember memberOf(archive_entry* entry) {
  ArchiveMember member;
  const char* path = archive_entry_pathname(entry);
  member.path = path ? path : "";
  // Asked before the file type, because the entry of a hard link can carry the type of a regular
  // file and would then be judged as one.
  if (archive_entry_hardlink(entry)) {
    member.type = ArchiveMember::Type::hardlink;
  } else {
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG:
        member.type = ArchiveMember::Type::file;
        break;
      case AE_IFDIR:
        member.type = ArchiveMember::Type::dir;
        break;
      case AE_IFLNK:
        member.type = ArchiveMember::Type::symlink;
        break;
      default:
        member.type = ArchiveMember::Type::other;
    }
  }
  member.size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
  member.mode = static_cast<unsigned>(archive_entry_perm(entry));
  const char* target = archive_entry_symlink(entry);
  member.linkTarget = target ? target : "";
  return member;
}

// Reads the archive member by member: the gate judges each header before anything is created, and
// each data block before it is written. The uncompressed stream is bounded too, so that padding or
// headers the gate never sees cannot make the read endless.
class Unpacker {
 public:
  Unpacker(const BundleIdentity& identity, const fs::path& into)
      : _gate(identity),
        _archive(archive_read_new(), archive_read_free),
        _root(::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {}

  // Goes through the archive once, and each member is created in full before the next header is
  // read. A problem ends the run at once and leaves what was created so far in the unpack folder,
  // so the caller must not use that folder after a non-empty result. The folder must not hold a
  // karvo entry beforehand, or creating the top folder fails.
  std::string run(const fs::path& file) {
    if (_root.get() < 0 || !_archive) return "cannot open the unpack folder";
    archive_read_support_filter_gzip(_archive.get());
    archive_read_support_format_tar(_archive.get());
    if (archive_read_open_filename(_archive.get(), file.c_str(), 64 * 1024) != ARCHIVE_OK) {
      return _archiveError();
    }
    for (;;) {
      archive_entry* entry = nullptr;
      const int status = archive_read_next_header(_archive.get(), &entry);
      if (status == ARCHIVE_EOF) break;
      if (status != ARCHIVE_OK) return _archiveError();
      if (std::string problem = _streamBounded(); !problem.empty()) return problem;
      if (std::string problem = _gate.admit(memberOf(entry)); !problem.empty()) {
        return _refused(problem);
      }
      if (std::string problem = _create(entry); !problem.empty()) return problem;
    }
    if (std::string problem = _gate.finish(); !problem.empty()) return _refused(problem);
    // Folders were made writable for their content; now they get the listed modes, deepest first.
    for (auto it = _folders.rbegin(); it != _folders.rend(); ++it) {
      // A parent is created before its children, so going backwards reaches the children first.
      // Setting the parent first could take away the search permission needed to reach a child by
      // its path.
      if (::fchmodat(_root.get(), it->first.c_str(), it->second, 0) != 0) {
        return "cannot set the mode of " + it->first;
      }
    }
    return {};
  }

 private:
  std::string _archiveError() {
    const char* text = archive_error_string(_archive.get());
    return "archive: " + std::string(text ? text : "cannot be read");
  }

  std::string _refused(const std::string& problem) {
    return _gate.refusedAsUnsigned() ? "not the signed build"
                                     : "refused archive member: " + problem;
  }

  std::string _streamBounded() {
    // Filter 0 counts the bytes the tar reader received after decompression. The limit is asked
    // for afresh each time because it grows once the manifest is verified.
    if (archive_filter_bytes(_archive.get(), 0) > _gate.streamLimit()) {
      return "refused archive member: the archive is larger than its manifest allows";
    }
    return {};
  }

  // Must follow a successful admit of the same entry, since the place comes from the gate:
  // bin/KARVO goes to karvo/bin/KARVO, and the empty path is karvo itself. A missing parent is an
  // error and is not created, so folders have to precede their content.
  std::string _create(archive_entry* entry) {
    const fs::path top(ArchiveEntryGate::kTop);
    const fs::path path = _gate.relative().empty() ? top : top / _gate.relative();
    const Fd parent = openFolder(_root.get(), path.parent_path());
    const std::string name = path.filename().string();
    const std::string shown = path.string();
    if (parent.get() < 0) return "refused archive member: no folder for " + shown;
    const unsigned mode = static_cast<unsigned>(archive_entry_perm(entry));
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR:
        if (::mkdirat(parent.get(), name.c_str(), 0700) != 0) return "cannot create " + shown;
        _folders.emplace_back(path.string(), mode);
        return {};
      case AE_IFLNK:
        if (::symlinkat(archive_entry_symlink(entry), parent.get(), name.c_str()) != 0) {
          return "cannot create " + shown;
        }
        return {};
      default:
        break;
    }
    // O_EXCL refuses a name that already exists, even as a link. The file is open to its owner
    // alone until fchmod sets the listed mode, which the umask does not affect.
    const Fd out(::openat(parent.get(), name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return "cannot create " + shown;
    for (;;) {
      const void* block = nullptr;
      size_t length = 0;
      la_int64_t offset = 0;
      const int status = archive_read_data_block(_archive.get(), &block, &length, &offset);
      if (status == ARCHIVE_EOF) break;
      if (status != ARCHIVE_OK) return _archiveError();
      // The gate has to see the block before writeAll does: its check of offset and length keeps
      // the write within the declared size.
      if (std::string problem = _gate.data(offset, block, length); !problem.empty()) {
        return _refused(problem);
      }
      if (std::string problem = _streamBounded(); !problem.empty()) return problem;
      if (!writeAll(out.get(), block, length, static_cast<off_t>(offset))) {
        return "cannot write " + shown;
      }
    }
    // A hole at the end brings no block, so the length is set here. A file of 100 bytes whose data
    // stops at 60 grows to 100 with zeros, which is the content fileDone hashes.
    if (::ftruncate(out.get(), static_cast<off_t>(archive_entry_size(entry))) != 0 ||
        ::fchmod(out.get(), mode) != 0) {
      return "cannot write " + shown;
    }
    if (std::string problem = _gate.fileDone(); !problem.empty()) return _refused(problem);
    return {};
  }

  ArchiveEntryGate _gate;
  std::unique_ptr<archive, decltype(&archive_read_free)> _archive;
  Fd _root;
  std::vector<std::pair<std::string, unsigned>> _folders;
};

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
    // The path is worked out as text, so the target need not exist. With the top folder /t/karvo,
    // a link in lib to ../bin/a comes to bin/a and passes, while ../../a comes to /t/a, or ../a
    // from the top, and is refused.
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

// Blocks the calling thread: up to 10 seconds for the start, timeoutMs for the run and 5 more
// seconds after a kill. Arguments reach the program without a shell in between, so spaces and
// quotes need no escaping.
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
  Unpacker unpacker(_identity, into);
  if (std::string problem = unpacker.run(archive); !problem.empty()) return problem;
  return checkUnpacked(into / ArchiveEntryGate::kTop);
}

bool LinuxInstallTools::signedByUs(const fs::path& bundle) {
  return bundleProblem(bundle, _identity).empty();
}

std::optional<long long> LinuxInstallTools::buildOf(const fs::path& bundle) {
  return bundleBuild(bundle);
}

std::string LinuxInstallTools::copy(const fs::path& from, const fs::path& to) {
  // The option -a keeps the modes, which signedByUs compares with the manifest, and the double
  // dash stops a path from being read as an option. The target should not exist yet, because cp
  // puts the copy inside an existing folder.
  const ToolRun run = runTool("cp", {"-a", "--", from.string(), to.string()});
  if (run.status != 0) return "cp: " + run.errors;
  return {};
}

std::error_code LinuxInstallTools::exchange(const fs::path& a, const fs::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
  // A file system without the exchange answers EINVAL and a kernel without the call ENOSYS. Both
  // become not_supported, so the caller can tell a missing feature from other failures.
  if (errno == EINVAL || errno == ENOSYS) return std::make_error_code(std::errc::not_supported);
  return {errno, std::generic_category()};
}

std::error_code LinuxInstallTools::rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return {errno, std::generic_category()};
}

// The target is stored as given, so a relative one counts from the folder that holds the link. An
// existing name at the link's place is not replaced but fails with EEXIST.
std::error_code LinuxInstallTools::link(const fs::path& target, const fs::path& at) {
  if (::symlink(target.c_str(), at.c_str()) == 0) return {};
  return {errno, std::generic_category()};
}

std::string LinuxInstallTools::open(const fs::path& file) {
  const ToolRun run = runTool(_opener, {file.string()}, 60'000);
  if (run.status == 0) return {};
  if (run.status < 0) return run.errors;
  return _opener + ": exit status " + std::to_string(run.status) +
         (run.errors.empty() ? std::string() : ": " + run.errors);
}

// Returns while the app with this pid may still be running, as the starter waits in a session of
// its own. The middle child exits at once, so it is reaped here and the starter is left to the
// system, with no zombie in this process. An empty result means that the shell started, not that
// the new app runs.
std::string LinuxInstallTools::relaunchAfter(pid_t pid, const fs::path& bundle) {
  // Everything the children need is prepared before fork: only async-signal-safe calls follow.
  const std::string bundleText = bundle.string();
  const std::string pidText = std::to_string(pid);
  // After the script, the shell takes the next argument as $0 and the one after it as $1, here the
  // bundle and the pid. As arguments they stay out of the script text, so quotes in the path do no
  // harm.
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
      // Reached when execv failed. Close-on-exec acts at a successful exec, so the pipe is still
      // open here and can carry this byte to the parent.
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
    // The parent closed its own write end first; with that still open, this read would not see the
    // end of the pipe.
    n = ::read(report[0], &failed, 1);  // closed on exec: 0 bytes means the starter runs
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // The exit status reports a failed second fork, and a byte from the pipe reports a failed execv.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || n > 0) return "relaunch: cannot start";
  return {};
}

}  // namespace karvo
