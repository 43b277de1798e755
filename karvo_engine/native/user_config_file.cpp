// The core configuration as a private file in the user's home.
#include "user_config_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "system_text.h"

namespace karvo::engine {
namespace {

// Asks the user database first, so a changed HOME does not move the folder; HOME counts only when
// the lookup fails or names no folder. The entry's strings live in `buf`, so the result is copied
// out on return.
std::string homeDirectory() {
  char buf[16384];
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buf, sizeof buf, &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return found->pw_dir;
  }
  const char* home = std::getenv("HOME");
  return home ? home : "/";
}

// Compares whole components, not text: /home/user/x is not inside /home/u. Normalising first folds
// "..", so /home/u/../x counts as /home/x and is outside.
bool inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const std::filesystem::path p = path.lexically_normal();
  const std::filesystem::path f = folder.lexically_normal();
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // the trailing separator of a folder
    if (pi == p.end() || *pi != *fi) return false;
  }
  return pi != p.end();
}

// Every missing folder up to and including `directory`, each made at 0700.
void makeDirectories(const std::filesystem::path& directory) {
  std::filesystem::path current;
  for (const auto& part : directory) {
    current /= part;
    // The first part of an absolute path is "/", which answers EEXIST; folders already there keep
    // their mode here.
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
      throw UserConfigError("create directory " + current.string() + ": " + systemErrorText(errno));
    }
  }
}

}  // namespace

std::string userConfigDirectory() {
  const std::string home = homeDirectory();
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // With home /home/u, /home/u/data gives /home/u/data/ostrel, while /srv/data or a relative path
  // falls through to the default.
  if (xdg && *xdg == '/' && inside(xdg, home)) {
    return (std::filesystem::path(xdg) / "ostrel").lexically_normal().string();
  }
  return (std::filesystem::path(home) / ".local/share/ostrel").lexically_normal().string();
}

UserConfigFile::UserConfigFile(std::string directory, Sink sink)
    : directory_(std::move(directory)), sink_(std::move(sink)) {
  if (!sink_)
    sink_ = [](int fd, const char* bytes, size_t count) { return ::write(fd, bytes, count); };
}

std::string UserConfigFile::write(const std::string& config) const {
  makeDirectories(directory_);
  // Also tightens a folder that existed before with a wider mode.
  if (::chmod(directory_.c_str(), 0700) != 0) {
    throw UserConfigError("chmod " + directory_ + ": " + systemErrorText(errno));
  }
  // O_EXCL below refuses an existing name, so the file of an earlier write has to go first.
  remove();
  const std::string target = path();
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) throw UserConfigError("create " + target + ": " + systemErrorText(errno));
  size_t done = 0;
  while (done < config.size()) {
    // A sink may fail without setting errno; clearing it keeps an old error out of the message.
    errno = 0;
    const ssize_t n = sink_(fd.get(), config.data() + done, config.size() - done);
    // The text is taken before the unlink, which may overwrite errno. The partial file is deleted
    // so that no cut-short configuration stays behind.
    if (n < 1) {
      // A sink that wrote nothing without an error leaves errno at 0, whose text is "Success".
      const std::string text = n < 0 && errno != 0 ? systemErrorText(errno) : "no bytes written";
      ::unlink(target.c_str());
      throw UserConfigError("write " + target + ": " + text);
    }
    // After a short write of 4 out of 10 bytes, the next call gets offset 4 and count 6.
    done += static_cast<size_t>(n);
  }
  fd.reset();
  return target;
}

void UserConfigFile::remove() const {
  const std::string target = path();
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
    throw UserConfigError("remove " + target + ": " + systemErrorText(errno));
  }
}

}  // namespace karvo::engine
