// The client of the helper daemon's socket: one request map out as one JSON line, one JSON line
// back, decoded leniently into a HelperReply. The transport does the exchange (SocketTransport
// over the daemon's Unix-domain socket, one connection per request; tests may supply another).
//
// Errors are thrown: HelperError for the client's own failures (its what() is the text users
// see), std::runtime_error with the JSON parser's text for an answer that is not JSON.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace karvo::engine {

class HelperError : public std::runtime_error {
 public:
  enum class Kind { io, refused, notInstalled };

  [[nodiscard]] static HelperError io(const std::string& text) {
    return HelperError(Kind::io, "helper socket: " + text);
  }
  [[nodiscard]] static HelperError refused(const std::string& text) {
    return HelperError(Kind::refused, text);
  }
  [[nodiscard]] static HelperError notInstalled() {
    return HelperError(Kind::notInstalled, "the KARVO helper is not installed");
  }

  [[nodiscard]] Kind kind() const { return kind_; }

 private:
  HelperError(Kind kind, const std::string& description)
      : std::runtime_error(description), kind_(kind) {}
  Kind kind_;
};

// The daemon's answer; members absent or of another type take the defaults.
struct HelperReply {
  bool ok = false;
  bool running = false;
  int64_t pid = 0;
  std::string error;
  std::string build;
  // The daemon blocks every connection outside the tunnel (status answers carry it).
  bool blocking = false;
  // While a core runs, the control-API port of its configuration (status answers of daemons
  // that know it); 0 when not said.
  int64_t controlPort = 0;
};

class HelperTransport {
 public:
  virtual ~HelperTransport() = default;
  // Sends the request bytes (one line with its line feed) and returns the answer line without
  // its line feed. Throws HelperError.
  [[nodiscard]] virtual std::string exchange(const std::string& request) = 0;
};

using HelperRequest = std::map<std::string, std::string>;

class HelperClient {
 public:
  explicit HelperClient(std::shared_ptr<HelperTransport> transport)
      : transport_(std::move(transport)) {}

  // Blocks for the whole exchange. Deciding what `ok` false means is the caller's.
  [[nodiscard]] HelperReply send(const HelperRequest& request) const;

  // The answer line decoded (exposed for tests and fuzzing).
  [[nodiscard]] static HelperReply decode(const std::string& line);
  // The request encoded as one compact JSON line with its line feed.
  [[nodiscard]] static std::string encode(const HelperRequest& request);

 private:
  std::shared_ptr<HelperTransport> transport_;
};

}  // namespace karvo::engine
