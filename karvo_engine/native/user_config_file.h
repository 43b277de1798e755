// The core configuration handed to the helper daemon as a private file in the user's home: the
// daemon accepts only a file inside the requesting user's home that the user owns, copies it
// during the start request, and the engine removes it right after that request.
//
// The folder is $XDG_DATA_HOME/ostrel when XDG_DATA_HOME is absolute and inside the user's home
// directory (from the user database, as the daemon sees it), else ~/.local/share/ostrel. It is
// kept at mode 0700; the file "config.json" is created exclusively, without following a link at
// its name, at mode 0600.
#pragma once

#include <sys/types.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace karvo::engine {

class UserConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The folder the engine writes to, by the rule above.
[[nodiscard]] std::string userConfigDirectory();

class UserConfigFile {
 public:
  // write(fd, bytes, count): bytes written, or a negative value with errno set.
  using Sink = std::function<ssize_t(int fd, const char* bytes, size_t count)>;

  explicit UserConfigFile(std::string directory, Sink sink = {});

  // Writes `config` exactly and returns the file's absolute path. Throws UserConfigError.
  [[nodiscard]] std::string write(const std::string& config) const;
  // Deletes the file; a missing file is success. Throws UserConfigError.
  void remove() const;

  [[nodiscard]] const std::string& directory() const { return directory_; }
  [[nodiscard]] std::string path() const { return directory_ + "/config.json"; }

 private:
  std::string directory_;
  Sink sink_;
};

}  // namespace karvo::engine
