// Release download: streamed, hashed and written chunk by chunk into "<target>.part", which becomes
// the target only after both the size and the digest matched.
#include "update/release_download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QUrl>
#include <cerrno>
#include <cstring>
#include <memory>

namespace karvo {

namespace fs = std::filesystem;

namespace {

// Owns one file descriptor and closes it on every way out, including the exceptions thrown while a
// body streams. Copying is deleted because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : _fd(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (_fd >= 0) ::close(_fd);
  }
  [[nodiscard]] int get() const { return _fd; }
  // Closes now; false when the kernel reports a write error at close.
  [[nodiscard]] bool close() { return ::close(std::exchange(_fd, -1)) == 0; }

 private:
  // Becomes -1 once close() has run, so the destructor does not close the number a second time.
  int _fd;
};

using DigestCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

DigestCtx newSha256() {
  DigestCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("sha256 unavailable");
  }
  return ctx;
}

// Ends the hash and returns its raw bytes, 32 for SHA-256; the context takes no further updates
// after this.
QByteArray finish(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  return QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(length));
}

void writeAll(int fd, const QByteArray& chunk) {
  const char* data = chunk.constData();
  qsizetype left = chunk.size();
  while (left > 0) {
    // write may take fewer bytes than asked: with 100 left and a return of 60, the pointer moves
    // on by 60 and the loop writes the other 40.
    const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      // A local write failure is thrown as a transport error too, so downloadRelease records it
      // without setting integrity and goes on to the next address.
      throw ReleaseTransportError(std::string("cannot write the release file: ") +
                                  std::strerror(errno));
    }
    data += n;
    left -= n;
  }
}

// Makes one attempt at one address and returns normally only when the partial file is complete,
// closed and matches size and digest. Each failure is an exception; the caller then removes the
// leftover.
QCoro::Task<void> fetch(ReleaseTransport& transport, const std::string& address,
                        const fs::path& partial, const PlatformRelease& release,
                        const DownloadProgress& onProgress, std::chrono::milliseconds idleLimit) {
  std::unique_ptr<ReleaseBody> body;
  try {
    // The task is made in a statement of its own: GCC 12 destroys temporaries of a co_await's
    // full expression (here the copied address) twice.
    auto task = transport.get(address, idleLimit, release.size);
    std::unique_ptr<ReleaseBody> answered = co_await std::move(task);
    body = std::move(answered);
  } catch (const ReleaseBodyTooLarge&) {
    throw ReleaseDownloadException("body larger than the release", true);
  }
  // Checked before the file is opened, so the text of an error page never reaches the partial
  // file.
  if (body->status() != 200) {
    // The rest of the answer is not needed; dropping the body closes the exchange.
    throw ReleaseDownloadException("HTTP " + std::to_string(body->status()), false);
  }
  // O_TRUNC starts each attempt from zero, so bytes from an earlier address never mix with this
  // one. O_NOFOLLOW makes the open fail on a symbolic link instead of writing through it.
  Fd file(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) {
    throw ReleaseTransportError(std::string("cannot create the partial file: ") +
                                std::strerror(errno));
  }
  auto sha = newSha256();
  long long received = 0;
  for (;;) {
    // Awaited into a named value: GCC 12 mishandles temporaries of a co_await in a condition.
    std::optional<QByteArray> chunk;
    try {
      std::optional<QByteArray> piece = co_await body->next(idleLimit);
      chunk = std::move(piece);
    } catch (const ReleaseBodyTooLarge&) {
      throw ReleaseDownloadException("body larger than the release", true);
    }
    if (!chunk) break;
    received += chunk->size();
    // The count is checked before hashing and writing: with a size of 10 and chunks of 6 and 5,
    // the second brings it to 11 and is dropped.
    if (received > release.size) {
      body.reset();  // stop reading before anything of the excess is written
      throw ReleaseDownloadException("body larger than the release", true);
    }
    EVP_DigestUpdate(sha.get(), chunk->constData(), static_cast<size_t>(chunk->size()));
    writeAll(file.get(), *chunk);
    if (onProgress) onProgress(received, release.size);
  }
  // Closed before the verdict, because a write error may show only here and the digest covers the
  // bytes received, not those on disk.
  if (!file.close()) throw ReleaseTransportError("cannot close the partial file");
  // A body that ends too early leaves the loop normally and is caught here by the count.
  if (received != release.size || hexOf(finish(sha.get())) != release.sha256) {
    throw ReleaseDownloadException("size or sha256 mismatch", true);
  }
}

}  // namespace

fs::path defaultUpdateFolder() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  // A value that does not begin with "/" is ignored, as a relative one would make the folder
  // depend on the working directory.
  if (cache && cache[0] == '/') return fs::path(cache) / "karvo-update";
  const char* home = std::getenv("HOME");
  return fs::path(home && home[0] == '/' ? home : "/tmp") / ".cache" / "karvo-update";
}

void preparePrivateFolder(const fs::path& folder) {
  std::error_code error;
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), error);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw ReleaseDownloadException(
        "cannot create the update folder: " + std::string(std::strerror(errno)), false);
  }
  struct stat st {};
  // EEXIST above only says that something has this name. lstat judges the entry itself, so a link
  // to a directory fails S_ISDIR.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    throw ReleaseDownloadException("the update folder is not a private directory", false);
  }
  // A folder that already existed may have a wider mode such as 0755, which is narrowed here.
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    throw ReleaseDownloadException("the update folder is not a private directory", false);
  }
}

std::string releaseFileName(const PlatformRelease& release) {
  std::string segment;
  if (!release.urls.empty()) {
    // Only the first address names the file, so the name is the same whichever address serves it.
    // path() is percent-decoded: a last segment "My%20App+1.run" is read as "My App+1.run" and
    // filtered to "MyApp1.run".
    const QString path = QUrl(QString::fromStdString(release.urls.front())).path();
    segment = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1).toStdString();
  }
  std::string name;
  for (char c : segment) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '_' || c == '-') {
      name.push_back(c);
    }
  }
  // The test for a leading dot also refuses "." and "..", which would name the folder itself or
  // its parent.
  if (name.empty() || name.front() == '.') return "KARVO-update";
  return name;
}

bool releaseFileMatches(const fs::path& file, const PlatformRelease& release) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat st {};
  // fstat asks the open descriptor, so the size and the bytes hashed below belong to the same file
  // even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != release.size) {
    return false;
  }
  auto sha = newSha256();
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    EVP_DigestUpdate(sha.get(), buffer, static_cast<size_t>(n));
  }
  return hexOf(finish(sha.get())) == release.sha256;
}

void removeOthers(const fs::path& folder, const fs::path& keep) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return;
  for (const auto& entry : it) {
    // Paths are compared as spelled, so keep must be built from the same folder value, as
    // downloadRelease does.
    if (entry.path() == keep) continue;
    // remove_all looks at each entry with symlink_status: a link goes as a link.
    fs::remove_all(entry.path(), error);
  }
}

std::string hexOf(const QByteArray& bytes) {
  return bytes.toHex().toStdString();
}

// The arguments taken by value live in the coroutine across its suspensions; the transport is a
// bare pointer and must outlive the task.
QCoro::Task<fs::path> downloadRelease(PlatformRelease release, fs::path folder,
                                      ReleaseTransport* transport, DownloadProgress onProgress,
                                      std::chrono::milliseconds idleLimit) {
  preparePrivateFolder(folder);
  const fs::path target = folder / releaseFileName(release);
  // Comes before the null check of the transport, so a finished file is returned even without an
  // HTTP client, and with no progress call.
  if (releaseFileMatches(target, release)) co_return target;
  removeOthers(folder, target);
  if (!transport) throw ReleaseDownloadException("no HTTP client for the release download", false);

  const fs::path partial = fs::path(target.string() + ".part");
  std::string failures;
  bool integrity = false;
  for (const std::string& address : release.urls) {
    std::string failure;
    try {
      co_await fetch(*transport, address, partial, release, onProgress, idleLimit);
      // Both names lie in the same folder, so the rename replaces an old target in one step and
      // the final name never shows a half-written file.
      fs::rename(partial, target);
      co_return target;
    } catch (const ReleaseDownloadException& e) {
      failure = e.toString();
      // Stays true once set: one mismatch marks the final exception even when the other addresses
      // failed with HTTP 404.
      integrity = integrity || e.integrity();
    } catch (const ReleaseTransportError& e) {
      failure = std::string("ReleaseTransportError: ") + e.what();
    } catch (const fs::filesystem_error& e) {
      failure = std::string("filesystem_error: ") + e.what();
    }
    std::error_code ignored;  // a partial file never survives a failed address
    fs::remove(partial, ignored);
    if (!failures.empty()) failures += "; ";
    failures += address + ": " + failure;
  }
  throw ReleaseDownloadException(failures, integrity);
}

}  // namespace karvo
