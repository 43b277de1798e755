// Fetches a release file into the update folder: addresses in order, size and SHA-256 checked
// while the body streams, one finished file kept and reused.
#pragma once

#include <QCoro/QCoroTask>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "update/release_document.h"
#include "update/release_transport.h"

namespace karvo {

// message: "HTTP 404", "body larger than the release", "size or sha256 mismatch", the failures of
// every address joined by "; ", or a problem with the update folder. integrity: a size or digest
// mismatch (the release is rejected), not a transport problem.
class ReleaseDownloadException : public std::runtime_error {
 public:
  ReleaseDownloadException(std::string message, bool integrity)
      : std::runtime_error(message), _message(std::move(message)), _integrity(integrity) {}
  [[nodiscard]] const std::string& message() const noexcept { return _message; }
  [[nodiscard]] bool integrity() const noexcept { return _integrity; }
  [[nodiscard]] std::string toString() const { return "ReleaseDownloadException: " + _message; }

 private:
  std::string _message;
  bool _integrity;
};

using DownloadProgress = std::function<void(long long received, long long total)>;

// A body that stays silent this long is a transport failure, so the next address is tried.
inline constexpr std::chrono::milliseconds kReleaseIdleLimit = std::chrono::seconds(60);

// The private folder the flow downloads into: $XDG_CACHE_HOME (or ~/.cache) + "/karvo-update".
[[nodiscard]] std::filesystem::path defaultUpdateFolder();

// Creates the folder (and its parents) when missing and makes sure it is a directory of this user,
// not a link, with mode 0700. Throws ReleaseDownloadException (integrity false) otherwise.
void preparePrivateFolder(const std::filesystem::path& folder);

// The release's file name: the last path segment of its first address without characters other
// than A-Z a-z 0-9 . _ -; "KARVO-update" when that is empty or begins with ".".
[[nodiscard]] std::string releaseFileName(const PlatformRelease& release);

// True when the file exists with the release's size and SHA-256 (read as a stream).
[[nodiscard]] bool releaseFileMatches(const std::filesystem::path& file,
                                      const PlatformRelease& release);

// Deletes every entry of the folder except `keep`; links are removed as links, never followed.
void removeOthers(const std::filesystem::path& folder, const std::filesystem::path& keep);

// Lower-case hexadecimal, two digits per byte.
[[nodiscard]] std::string hexOf(const QByteArray& bytes);

// The target file, already present or fetched now. Throws ReleaseDownloadException.
[[nodiscard]] QCoro::Task<std::filesystem::path> downloadRelease(
    PlatformRelease release, std::filesystem::path folder, ReleaseTransport* transport,
    DownloadProgress onProgress, std::chrono::milliseconds idleLimit = kReleaseIdleLimit);

}  // namespace karvo
