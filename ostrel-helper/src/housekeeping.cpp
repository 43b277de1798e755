// Start-up housekeeping: own executable, legacy daemon removal, core staging with its Ed25519
// signature check, socket ownership and the replacement watch.
#include "housekeeping.h"

#include <fcntl.h>
#include <grp.h>
#include <openssl/evp.h>
#include <ostrel_build_settings.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "admission_proc.h"
#include "log.h"
#include "os_error.h"
#include "unique_fd.h"

// Does the daemon's start-up work on files and processes. The shipped core is copied into a folder
// of the daemon's own, the signature is checked on that copy, and only a match is renamed to the
// name that gets run; resolveSingBox turns to a legacy core when this fails. Other steps find the
// real path of the running executable, remove an older daemon through a bootout function the
// caller supplies, and set the socket's owner and mode. The replacement watch compares the file at
// the executable's path with the one it saw first.
extern char** environ;

namespace ostrel {

namespace {

// The most of the shipped core that is copied (and so verified and run): 512 MiB.
constexpr off_t kMaxCoreBytes = 536870912;
// An Ed25519 signature is 64 bytes; a larger file is not one.
constexpr size_t kSignatureBytes = 64;

// "/usr/lib/x" gives "/usr/lib", "/x" gives "/" and a bare "x" gives ".", so the caller can append
// "/" and a name.
std::string dirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

// `argv` must not be empty, and its first entry must be a path, because posix_spawn does not
// search PATH. The call blocks until the output pipe is closed by all who hold it and the child
// has been reaped.
MaybeError runTool(const std::vector<std::string>& argv) {
  int pipefd[2];
  // Both ends close on exec; the child keeps only the copies made by dup2 as descriptors 1 and 2,
  // which do not carry that flag.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return detail::errnoError(errno);
  UniqueFd readEnd(pipefd[0]);
  UniqueFd writeEnd(pipefd[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char* env[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's own write end must be closed before the read loop, or read would never report the
  // end of the output and the loop would hang.
  writeEnd.reset();
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return Error::wrap("run " + argv[0], detail::errnoError(rc));

  std::string output;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Output past the limit is still read and dropped; if reading stopped, a talkative child would
    // block on the full pipe and never exit.
    if (output.size() < 65536) output.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::wrap("wait " + argv[0], detail::errnoError(errno));
  }
  std::string runError;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  if (WIFEXITED(status)) {
    runError = "exit status " + std::to_string(WEXITSTATUS(status));
  } else {
    runError = std::string("signal: ") + ::strsignal(WTERMSIG(status));
  }
  // A tool that prints "no such unit" with a line end and exits with 1 gives "exit status 1: no
  // such unit".
  return Error(runError + ": " + trimmed(output));
}

namespace {

// A 32-byte key is 44 base64 characters ending in one "=". The buffer is then 44 / 4 * 3 + 3 = 36
// bytes, EVP_DecodeBlock reports 33, and taking off the one padding character leaves the 32 that
// are required.
Result<std::vector<unsigned char>> decodeKey(std::string_view base64) {
  std::string text(base64);
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  if (text.size() % 4 != 0) return Error("core signing key is not base64");
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return Error("core signing key is not base64");
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --len;
  out.resize(len);
  if (out.size() != 32) return Error("core signing key is not 32 bytes");
  return out;
}

// Reads the whole signature file, refusing anything but 64 bytes.
Result<std::vector<unsigned char>> readSignature(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return detail::pathError("open", path, errno);
  // One byte more than a signature, so that a longer file shows itself: `have` reaches 65 and the
  // comparison below fails, without reading the rest of the file.
  std::vector<unsigned char> sig(kSignatureBytes + 1);
  size_t have = 0;
  while (have < sig.size()) {
    const ssize_t n = ::read(fd.get(), sig.data() + have, sig.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return detail::pathError("read", path, errno);
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have != kSignatureBytes) return Error(path + " is not a 64-byte Ed25519 signature");
  sig.resize(kSignatureBytes);
  return sig;
}

// How an Ed25519 check ended, as the exit status of the process that ran it.
enum CheckOutcome : int { kMatches = 0, kDiffers = 1, kKeyUnusable = 2 };

// Ed25519 over `size` bytes at `data`.
CheckOutcome ed25519Check(const unsigned char* data, size_t size,
                          const std::vector<unsigned char>& signature,
                          const std::vector<unsigned char>& key) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), 32), &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  int ok = 0;
  // Ed25519 hashes internally, so no digest is named here, and OpenSSL takes the message in a
  // single call, not in pieces. This is why the whole file has to be mapped.
  if (pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1) {
    ok = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data, size);
  }
  if (!pkey || !ctx) return kKeyUnusable;
  // Only 1 means a match; 0, a negative error and a failed initialisation (`ok` still 0) all count
  // as a mismatch.
  return ok == 1 ? kMatches : kDiffers;
}

// The same check in a child process. OpenSSL's algorithm machinery touches a few MiB of code and
// tables on first use; the daemon checks a signature only at start-up and would otherwise keep
// those pages resident for its whole life. Start-up is single-threaded, so the child may do
// anything the parent could. Runs in this process when no child can be made.
CheckOutcome ed25519CheckApart(const unsigned char* data, size_t size,
                               const std::vector<unsigned char>& signature,
                               const std::vector<unsigned char>& key) {
  const pid_t child = ::fork();
  // _exit carries the outcome back as the exit status and skips the exit handlers and buffered
  // output the child inherited from the daemon.
  if (child == 0) ::_exit(ed25519Check(data, size, signature, key));
  if (child < 0) return ed25519Check(data, size, signature, key);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(child, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r == child && WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    if (code == kMatches || code == kKeyUnusable) return static_cast<CheckOutcome>(code);
  }
  return kDiffers;  // a child that died proves nothing
}

// Ed25519 over the bytes of the open file `fd` (mapped, not read into memory).
MaybeError verifyFd(int fd, const std::string& path, const std::vector<unsigned char>& signature,
                    std::string_view publicKeyBase64) {
  auto key = decodeKey(publicKeyBase64);
  if (!key) return key.error();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return detail::pathError("stat", path, errno);
  const auto size = static_cast<size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file is checked as zero bytes at a valid pointer.
  const unsigned char* data = reinterpret_cast<const unsigned char*>("");
  void* map = MAP_FAILED;
  if (size > 0) {
    // The mapping starts at offset 0 whatever the descriptor's position, so stageBundled can pass
    // the descriptor it has just written to without rewinding it.
    map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return detail::pathError("map", path, errno);
    data = static_cast<const unsigned char*>(map);
  }
  // The forked child inherits the mapping, so it must stay in place until the check has returned.
  const CheckOutcome outcome = ed25519CheckApart(data, size, signature, key.value());
  if (map != MAP_FAILED) ::munmap(map, size);
  if (outcome == kKeyUnusable) return Error("core signing key is unusable");
  if (outcome != kMatches) return Error("Ed25519 signature does not match the core-signing key");
  return std::nullopt;
}

std::string randomSuffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string s;
  // The array's size includes the terminating zero, hence the minus one: the index runs over the
  // 36 letters and digits only.
  for (int i = 0; i < 12; ++i) s += kAlphabet[rd() % (sizeof kAlphabet - 1)];
  return s;
}

}  // namespace

Result<std::string> executablePath() {
  std::vector<char> buf(PATH_MAX + 1);
  // readlink adds no terminating zero, so the string below is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return Error("cannot find executable path");
  std::string path(buf.data(), static_cast<size_t>(n));
  // A relative answer is completed from the working directory: "./bin/x" in /opt becomes
  // "/opt/bin/x".
  if (path.front() != '/') {
    if (path.rfind("./", 0) == 0) path.erase(0, 2);
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) return Error("cannot find executable path");
    path = std::string(cwd) + "/" + path;
    std::free(cwd);
  }
  char* resolved = ::realpath(path.c_str(), nullptr);
  // This also fails when the running file has been deleted, because Linux then adds " (deleted)"
  // to the link's text and no such file exists.
  if (resolved == nullptr) return detail::pathError("resolve", path, errno);
  std::string result(resolved);
  std::free(resolved);
  return result;
}

void migrateLegacyDaemon(const std::string& self, const std::string& jobFile,
                         const std::string& legacyExecutable,
                         const std::function<MaybeError(const std::string& label)>& bootout) {
  // When the daemon itself runs from the legacy path, going on would stop and delete the running
  // program.
  if (self == legacyExecutable) return;
  struct stat st {};
  // The unit file alone decides whether there is anything to migrate. lstat also counts a dangling
  // symbolic link as present.
  if (::lstat(jobFile.c_str(), &st) != 0) return;
  const std::string label(settings::legacyDaemonLabel);
  logLine("karvo-helper: removing legacy daemon " + label);
  if (auto err = bootout(label)) logLine("karvo-helper: bootout " + label + ": " + err->message());
  // Both files are removed even when the bootout failed, and one that is already gone is not worth
  // a log line.
  for (const std::string& path : {jobFile, legacyExecutable}) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      logLine("karvo-helper: remove " + path + ": " + systemReason(errno));
    }
  }
}

MaybeError disableUnit(const std::string& label, const std::string& systemctl) {
  return runTool({systemctl, "disable", "--now", label + ".service"});
}

MaybeError systemctlBootout(const std::string& label) {
  return disableUnit(label, "/usr/bin/systemctl");
}

MaybeError verifyCoreSignature(const std::string& path, const std::string& signaturePath,
                               std::string_view publicKeyBase64) {
  auto sig = readSignature(signaturePath);
  if (!sig) return sig.error();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return detail::pathError("open", path, errno);
  return verifyFd(fd.get(), path, sig.value(), publicKeyBase64);
}

MaybeError ensureOwnedDir(const std::string& dir) {
  // mkdir -p; the daemon's creation mask (077) makes new directories 0700.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      return Error::wrap("create " + dir, detail::errnoError(errno));
    }
  }
  struct stat st {};
  // lstat does not follow a link, so a symbolic link at `dir` fails the directory test even when
  // it points to a suitable directory.
  if (::lstat(dir.c_str(), &st) != 0) return detail::pathError("lstat", dir, errno);
  const uid_t euid = ::geteuid();
  if (!S_ISDIR(st.st_mode) || st.st_uid != euid || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error(dir + " must be a directory owned by uid " + std::to_string(euid) +
                 " and not group/world-writable");
  }
  return std::nullopt;
}

Result<std::string> stageBundled(const std::string& shippedCore, const std::string& stagingDir,
                                 std::string_view publicKeyBase64) {
  UniqueFd shipped(::open(shippedCore.c_str(), O_RDONLY | O_CLOEXEC));
  if (shipped.get() < 0) return detail::pathError("open", shippedCore, errno);
  struct stat st {};
  // Asked of the open descriptor, so the test and the copy below concern the same file even if the
  // path changes meanwhile.
  if (::fstat(shipped.get(), &st) != 0) return detail::pathError("stat", shippedCore, errno);
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
    return Error(shippedCore + " is not an executable file");
  }
  if (auto err = ensureOwnedDir(stagingDir)) return *err;

  std::string temp;
  UniqueFd copy;
  // Only a name that is already taken is worth another try with a new suffix; any other error
  // would come back each time. O_EXCL guarantees that the file is newly made by this call.
  for (int attempt = 0; attempt < 16 && copy.get() < 0; ++attempt) {
    temp = stagingDir + "/.sing-box-" + randomSuffix();
    // Opened for reading as well as writing because verifyFd maps the copy through this same
    // descriptor.
    copy = UniqueFd(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (copy.get() < 0 && errno != EEXIST) break;
  }
  if (copy.get() < 0) return Error::wrap("stage sing-box", detail::pathError("open", temp, errno));
  // Whatever happens below, the temporary name does not outlive this call.
  struct Remover {
    const std::string& path;
    // After a successful rename the temporary name no longer exists, so this unlink does nothing
    // and the staged file stays.
    ~Remover() { ::unlink(path.c_str()); }
  } remover{temp};

  // Errors from here on are collected instead of returned at once, so that the close is still
  // checked and its error can be added to the text.
  std::string copyError;
  off_t left = kMaxCoreBytes;
  char buf[65536];
  // The copy stops at the limit without an error. A larger core is cut short, and a signature made
  // over the whole file then does not match.
  while (left > 0) {
    const ssize_t n =
        ::read(shipped.get(), buf, static_cast<size_t>(std::min<off_t>(left, sizeof buf)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      copyError = detail::pathError("read", shippedCore, errno).message();
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than it was given, so the rest of the buffer is offered again
    // from `done`.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(copy.get(), buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        copyError = detail::pathError("write", temp, errno).message();
        break;
      }
      done += w;
    }
    // The break after a failed write leaves only the inner loop; this one ends the copying.
    if (!copyError.empty()) break;
    left -= n;
  }
  // The file is created 0600 and becomes executable only once the copying is over.
  if (::fchmod(copy.get(), 0700) != 0 && copyError.empty()) {
    copyError = detail::pathError("chmod", temp, errno).message();
  }
  // Verify through the descriptor we wrote: the name lives in a root-only directory, but the
  // descriptor cannot be swapped at all.
  MaybeError verifyError;
  if (copyError.empty()) {
    auto sig = readSignature(shippedCore + ".sig");
    verifyError =
        sig ? verifyFd(copy.get(), temp, sig.value(), publicKeyBase64) : MaybeError(sig.error());
  }
  // The descriptor has to be closed before anyone runs the file, since Linux refuses to execute a
  // file that is open for writing.
  if (const int closeErr = copy.reset(); closeErr != 0) {
    if (!copyError.empty()) copyError += "\n";
    copyError += detail::pathError("close", temp, closeErr).message();
  }
  if (!copyError.empty()) return Error::wrap("stage sing-box", Error(copyError));
  if (verifyError) return Error::wrap("signature check failed for " + shippedCore, *verifyError);

  const std::string staged = stagingDir + "/sing-box-verified";
  // A rename within one directory replaces an earlier staged core in one step, so the name never
  // refers to a half-written file. A core still running from the old file keeps it.
  if (::rename(temp.c_str(), staged.c_str()) != 0) {
    return Error::wrap("stage sing-box", detail::pathError("rename", temp, errno));
  }
  return staged;
}

Result<std::string> resolveSingBox(const std::string& self, const Paths& paths,
                                   std::string_view publicKeyBase64) {
  // A set shippedCoreDir wins; otherwise the core is looked for beside the daemon's executable, so
  // `self` should be the resolved path from executablePath().
  const std::string shipped =
      (paths.shippedCoreDir.empty() ? dirName(self) : paths.shippedCoreDir) + "/sing-box";
  auto staged = stageBundled(shipped, paths.stagingDir, publicKeyBase64);
  if (staged) {
    logLine("karvo-helper: using bundled sing-box " + shipped + " (verified copy " +
            staged.value() + ")");
    return staged;
  }
  // Logged even when the legacy core then serves, because the reason would otherwise be lost: the
  // error text is returned only if both fail.
  logLine("karvo-helper: bundled sing-box not used: " + staged.error().message());
  struct stat st {};
  if (::stat(paths.legacyCore.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // The legacy core is unverified; it is run as root only when nobody but root can have put it
    // there or changed it.
    if (auto unsafe = detail::checkRootOwnedFile(paths.legacyCore)) {
      logLine("karvo-helper: legacy sing-box not used: " + unsafe->message());
    } else {
      logLine("karvo-helper: using legacy sing-box " + paths.legacyCore);
      return paths.legacyCore;
    }
  }
  return Error("no usable sing-box: bundled " + shipped + " rejected (" + staged.error().message() +
               ") and " + paths.legacyCore + " is missing");
}

Result<std::string> resolveSingBox(const std::string& self, const Paths& paths) {
  return resolveSingBox(self, paths, settings::coreSigningKey);
}

MaybeError secureSocket(const std::string& path, const std::string& group) {
  std::vector<char> buf(16384);
  struct group gr {};
  struct group* found = nullptr;
  const int rc = ::getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &found);
  // getgrnam_r returns 0 with an empty result for a group that does not exist and an error number
  // when the lookup itself fails, hence the two messages.
  if (rc != 0 || found == nullptr) {
    return Error::wrap("look up group " + group,
                       rc != 0 ? detail::errnoError(rc) : Error("unknown group " + group));
  }
  // The owner and group are set before the mode; the other way round, the socket's former group
  // could briefly gain read and write access.
  while (::chown(path.c_str(), 0, gr.gr_gid) != 0) {
    if (errno != EINTR) return detail::pathError("chown", path, errno);
  }
  if (::chmod(path.c_str(), 0660) != 0) return detail::pathError("chmod", path, errno);
  return std::nullopt;
}

MaybeError secureSocket(const std::string& path) {
  return secureSocket(path, std::string(settings::socketGroup));
}

std::function<bool()> replacementCheck(const std::string& self, std::function<bool()> idle,
                                       std::function<void()> leave) {
  struct stat first {};
  // This first look is what later ones are compared with, so a replacement made before this call
  // goes unnoticed.
  if (::stat(self.c_str(), &first) != 0) {
    logLine("karvo-helper: cannot watch " + self + ": " +
            detail::pathError("stat", self, errno).message());
    return nullptr;
  }
  // `left` lives inside the function object, so the caller should keep using one object: a copy
  // taken earlier has its own flag and could call leave() again.
  return [self, first, idle = std::move(idle), leave = std::move(leave), left = false]() mutable {
    if (left) return true;
    // Renaming a new file over the path changes the inode and counts as a replacement, as does a
    // path that cannot be examined; rewriting the same file in place does not.
    struct stat now {};
    const bool replaced =
        ::stat(self.c_str(), &now) != 0 || now.st_dev != first.st_dev || now.st_ino != first.st_ino;
    // idle() is asked on every check, replaced or not: it only reads the runner's state.
    const bool quiet = idle();
    if (replaced && quiet) {
      logLine("karvo-helper: " + self + " was replaced, exiting for a restart");
      // Set before the call, so that a look made from within leave() already finds the watch
      // finished.
      left = true;
      leave();
    }
    return left;
  };
}

void exitWhenReplaced(const std::string& self, std::function<bool()> idle,
                      std::function<void()> leave, std::chrono::milliseconds interval) {
  std::function<bool()> check = replacementCheck(self, std::move(idle), std::move(leave));
  // Without a first look there is nothing to compare with, so no thread is started;
  // replacementCheck has logged the reason.
  if (!check) return;
  // The first look comes after one full interval, and the thread ends when a look returns true.
  // idle and leave run on this thread, which nobody joins, so whatever they refer to must remain
  // valid for as long as it runs.
  std::thread([check = std::move(check), interval] {
    do {
      std::this_thread::sleep_for(interval);
    } while (!check());
  }).detach();
}

}  // namespace ostrel
