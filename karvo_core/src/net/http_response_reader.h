// An incremental reader of one HTTP/1.1 response, fed the bytes as they arrive. Everything it
// keeps is capped whatever the server sends: the head (status line and headers, interim 1xx heads
// included), each chunk-size line, the trailers and the body. It refuses what would let a body be
// read two ways or read as something it is not: conflicting Content-Length values, a transfer
// coding other than chunked, Transfer-Encoding beside Content-Length, any content coding
// (the client asks for identity), obsolete line folding, bare CR and NUL in the head, and chunk
// framing that does not add up. Every refusal is an HttpsFailure with a short text that never
// quotes more than a few sanitised bytes of what the server sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace karvo {

struct HttpLimits {
  size_t maxHeadBytes = 64 * 1024;     // status line and headers together, with interim heads
  size_t maxChunkLineBytes = 1024;     // one chunk-size line with its extensions
  size_t maxTrailerBytes = 16 * 1024;  // all trailer lines together
  size_t maxBodyBytes = 1 << 20;       // the decoded body
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, its name compared without regard to case.
[[nodiscard]] std::optional<std::string> headerValue(const HttpHeaders& headers,
                                                     std::string_view name);
// A character of an HTTP token (a header name, a coding).
[[nodiscard]] bool isHttpTokenChar(char c) noexcept;

class HttpResponseReader {
 public:
  explicit HttpResponseReader(HttpLimits limits)
      : _limits(limits), _headBudget(limits.maxHeadBytes), _trailerBudget(limits.maxTrailerBytes) {}

  // Takes the next bytes of the connection. Bytes after the end of the response are ignored.
  // A streaming reader holds the bytes after the head until the next feed (which may be empty),
  // so a caller sees the head before any of the body counts.
  void feed(std::string_view bytes);
  // The connection ended: completes a body that runs until the close, or fails a response that
  // is not complete.
  void finish();

  [[nodiscard]] bool headComplete() const noexcept { return _state > State::head; }
  [[nodiscard]] bool complete() const noexcept { return _state == State::done; }

  [[nodiscard]] int status() const noexcept { return _status; }
  [[nodiscard]] const HttpHeaders& headers() const noexcept { return _headers; }
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
    return headerValue(_headers, name);
  }
  [[nodiscard]] std::string& body() noexcept { return _body; }
  [[nodiscard]] bool hasBody() const noexcept { return !_body.empty(); }
  // Hands over the body bytes read so far; the cap still counts every byte of the whole body.
  [[nodiscard]] std::string takeBody() { return std::exchange(_body, {}); }
  // A streamed body is taken piece by piece, so room for all of it is never set aside up front,
  // and a Content-Length over the cap is not refused with the head (the caller judges the status
  // first) but by checkAnnouncedLength, before any of the body is taken.
  void setStreaming(bool streaming) noexcept { _streaming = streaming; }
  // Throws when the head announced a body longer than the cap.
  void checkAnnouncedLength() const;

 private:
  enum class State { head, lengthBody, chunkLine, chunkData, chunkEnd, trailers, untilClose, done };

  // Moves up to one line of `bytes` into _line; true when _line now holds a whole line (its line
  // break removed). `budget` is what the line may still take; over it, `overflow` is raised.
  void _feed(std::string_view bytes);
  bool _takeLine(std::string_view& bytes, size_t& budget, const char* overflow);
  void _headLine(std::string_view line);
  void _startBody();
  void _chunkSizeLine(std::string_view line);
  void _appendBody(std::string_view bytes);

  HttpLimits _limits;
  State _state = State::head;
  std::string _line;
  size_t _headBudget = 0;
  size_t _trailerBudget = 0;
  bool _statusSeen = false;
  int _status = 0;
  HttpHeaders _headers;
  std::string _body;
  size_t _bodyBytes = 0;  // of the whole body, taken or not
  bool _streaming = false;
  std::optional<uint64_t> _announcedLength;
  std::string _held;      // bytes after a streamed head, not yet read
  size_t _remaining = 0;  // of a Content-Length body or of the current chunk
};

}  // namespace karvo
