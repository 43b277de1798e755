// Reading one HTTP/1.1 response under hard caps.
#include "net/http_response_reader.h"

#include <algorithm>
#include <cstdint>

#include "net/https_failure.h"

namespace karvo {
namespace {

[[noreturn]] void refuse(const std::string& message) {
  throw HttpsFailure(HttpsFailureKind::transport, message);
}

[[noreturn]] void tooLong(size_t cap) {
  throw HttpsFailure(HttpsFailureKind::bodyTooLong,
                     "the response body is longer than " + std::to_string(cap) + " bytes");
}

// Handles ASCII letters only, so header comparison does not depend on the locale.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A few bytes of a server's value for a message: printable ASCII only, at most 32 characters.
std::string printableExcerpt(std::string_view value) {
  std::string out;
  for (char c : value.substr(0, 32)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (value.size() > 32) out += "...";
  return out;
}

// Digits only; none when empty or not decimal. Values past any cap this reader could be given
// saturate instead of wrapping.
std::optional<uint64_t> decimal(std::string_view s) {
  constexpr uint64_t kSaturated = uint64_t{1} << 60;
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // The clamp is tested before multiplying: a value below 2^60 times 10 plus 9 is about 1.15e19,
    // under the 64-bit limit of about 1.84e19. From 2^60 on, further digits leave it at
    // kSaturated.
    value = value >= kSaturated ? kSaturated : value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

// When a header is repeated, the first one wins.
std::optional<std::string> headerValue(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (equalsNoCase(n, name)) return v;
  }
  return std::nullopt;
}

bool isHttpTokenChar(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Moves bytes from `bytes` to _line up to and including the next newline, and returns true once
// the line is complete, with its line break removed. On false all input has been taken and the
// partial line waits in _line for the next feed. The budget also pays for the line break.
bool HttpResponseReader::_takeLine(std::string_view& bytes, size_t& budget, const char* overflow) {
  const size_t newline = bytes.find('\n');
  const size_t take = newline == std::string_view::npos ? bytes.size() : newline + 1;
  if (take > budget) refuse(overflow);
  budget -= take;
  _line.append(bytes.substr(0, take));
  bytes.remove_prefix(take);
  if (newline == std::string_view::npos) return false;
  _line.pop_back();
  // The carriage return is optional, so a line ending in a bare newline is accepted.
  if (!_line.empty() && _line.back() == '\r') _line.pop_back();
  return true;
}

void HttpResponseReader::feed(std::string_view bytes) {
  // Bytes held back at the end of the head come before the new ones. An empty feed is enough to
  // process them.
  if (!_held.empty()) {
    const std::string held = std::exchange(_held, {});
    _feed(held);
  }
  _feed(bytes);
}

void HttpResponseReader::_feed(std::string_view bytes) {
  // Bytes that arrive after the response is complete are ignored.
  while (!bytes.empty() && _state != State::done) {
    switch (_state) {
      case State::head: {
        const std::string overflow =
            "the response head is longer than " + std::to_string(_limits.maxHeadBytes) + " bytes";
        // _headBudget is a member and is not refilled per line, so the cap covers the whole head
        // however it is split over feeds.
        if (!_takeLine(bytes, _headBudget, overflow.c_str())) break;
        const std::string line = std::exchange(_line, {});
        _headLine(line);
        // When streaming, reading stops once the head is complete, so the caller can look at
        // status and headers before any body is processed. An interim 1xx head leaves the state at
        // `head` and does not stop it.
        if (_streaming && _state != State::head) {
          _held.assign(bytes);
          return;
        }
        break;
      }
      case State::lengthBody:
      case State::chunkData: {
        const size_t take = std::min(_remaining, bytes.size());
        _appendBody(bytes.substr(0, take));
        bytes.remove_prefix(take);
        _remaining -= take;
        if (_remaining == 0) _state = _state == State::lengthBody ? State::done : State::chunkEnd;
        break;
      }
      case State::chunkLine: {
        // The budget is worked out anew on each pass because a partial line stays in _line: with
        // 10 bytes already there, the next piece may add the limit minus 10.
        size_t budget = _limits.maxChunkLineBytes - _line.size();
        const std::string overflow = "a chunk-size line is longer than " +
                                     std::to_string(_limits.maxChunkLineBytes) + " bytes";
        if (!_takeLine(bytes, budget, overflow.c_str())) break;
        const std::string line = std::exchange(_line, {});
        _chunkSizeLine(line);
        break;
      }
      case State::chunkEnd: {
        // Exactly a line break after the chunk's data.
        size_t budget = 2 - _line.size();
        if (!_takeLine(bytes, budget, "a chunk does not end where its size says")) break;
        // The two-byte budget alone would let "x" and a newline through, so the line must also be
        // empty.
        if (!_line.empty()) refuse("a chunk does not end where its size says");
        _state = State::chunkLine;
        break;
      }
      case State::trailers: {
        const std::string overflow = "the response trailers are longer than " +
                                     std::to_string(_limits.maxTrailerBytes) + " bytes";
        if (!_takeLine(bytes, _trailerBudget, overflow.c_str())) break;
        // Trailers are read past and never used.
        if (std::exchange(_line, {}).empty()) _state = State::done;
        break;
      }
      case State::untilClose:
        _appendBody(bytes);
        bytes = {};
        break;
      case State::done:
        break;
    }
  }
}

// To be called when the connection has closed. Only a body without announced framing may end that
// way; in the other unfinished states the response was cut short.
void HttpResponseReader::finish() {
  if (_state == State::done) return;
  if (_state == State::untilClose) {
    _state = State::done;
    return;
  }
  if (_state == State::head) refuse("the connection closed before the response head was complete");
  refuse("the connection closed before the response body was complete");
}

void HttpResponseReader::checkAnnouncedLength() const {
  if (_announcedLength && *_announcedLength > _limits.maxBodyBytes) tooLong(_limits.maxBodyBytes);
}

void HttpResponseReader::_headLine(std::string_view line) {
  // _takeLine removed the line break, so a carriage return still present sits inside the line.
  if (line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos) {
    refuse("the response head holds a stray control character");
  }
  if (!_statusSeen) {
    // HTTP/1.x SP 3DIGIT [SP reason]
    if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[7] < '0' || line[7] > '9' ||
        line[8] != ' ' || (line.size() > 12 && line[12] != ' ')) {
      refuse("the response does not start with an HTTP/1.1 status line");
    }
    // In "HTTP/1.1 200 OK" the minor version is at index 7 and the code at 9 to 11. "HTTP/1.1 200"
    // with no reason is 12 characters long and also accepted.
    const std::optional<uint64_t> code = decimal(line.substr(9, 3));
    if (!code || *code < 100 || *code > 599) refuse("the response status is not a number");
    _status = static_cast<int>(*code);
    _statusSeen = true;
    return;
  }
  if (!line.empty()) {
    if (line.front() == ' ' || line.front() == '\t') refuse("the response folds a header line");
    const size_t colon = line.find(':');
    // A space is not a token character, so "Content-Length : 5" is refused instead of being stored
    // under a name that no lookup would match.
    if (colon == std::string_view::npos || colon == 0 ||
        !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon),
                     isHttpTokenChar)) {
      refuse("the response has a malformed header line");
    }
    _headers.emplace_back(std::string(line.substr(0, colon)),
                          std::string(trimmed(line.substr(colon + 1))));
    return;
  }
  // The end of a head. An interim 1xx head is read past (it still counts against the head cap);
  // 101 would switch protocols, which this client never asks for.
  if (_status == 101) refuse("the server switched protocols unasked");
  if (_status < 200) {
    // The next line must be a fresh status line, and the interim head's fields must not mix with
    // those of the final response.
    _statusSeen = false;
    _headers.clear();
    return;
  }
  _startBody();
}

// Decides how the body is framed, in this order: no body for 204 and 304, chunked, a known length,
// then reading until the connection closes. All headers are checked first, so a bad length is
// refused even on a 204.
void HttpResponseReader::_startBody() {
  std::optional<uint64_t> length;
  bool lengthSeen = false;
  std::optional<std::string> transferCoding;
  for (const auto& [name, value] : _headers) {
    if (equalsNoCase(name, "Content-Length")) {
      // Every value of every Content-Length line must be the same number; anything else could
      // be framed two ways.
      std::string_view rest = value;
      // The body runs at least once, so an empty value reaches decimal() and is refused. "5, 5"
      // gives 5, while "5, 6" conflicts.
      do {
        const size_t comma = rest.find(',');
        const std::optional<uint64_t> n = decimal(trimmed(rest.substr(0, comma)));
        if (!n) refuse("the response has an invalid Content-Length");
        if (lengthSeen && *n != *length)
          refuse("the response has conflicting Content-Length values");
        length = n;
        lengthSeen = true;
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      } while (!rest.empty());
    } else if (equalsNoCase(name, "Transfer-Encoding")) {
      if (transferCoding) refuse("the response repeats Transfer-Encoding");
      transferCoding = value;
    } else if (equalsNoCase(name, "Content-Encoding")) {
      if (!equalsNoCase(trimmed(value), "identity")) {
        refuse("the response body is encoded (" + printableExcerpt(value) +
               "), which was not asked for");
      }
    }
  }
  if (_status == 204 || _status == 304) {
    _state = State::done;
    return;
  }
  if (transferCoding) {
    // Two framings could put the end of the body in different places, so neither is preferred.
    if (lengthSeen) refuse("the response has both Transfer-Encoding and Content-Length");
    // The whole value must be "chunked"; a list such as "gzip, chunked" is refused.
    if (!equalsNoCase(trimmed(*transferCoding), "chunked")) {
      refuse("the response uses the transfer coding " + printableExcerpt(*transferCoding));
    }
    _state = State::chunkLine;
    return;
  }
  if (lengthSeen) {
    _announcedLength = length;
    // Must come before the reserve below, or the server's number would decide how much memory is
    // requested. When streaming, nothing is reserved and the check is left to a separate call.
    if (!_streaming) checkAnnouncedLength();
    _remaining = static_cast<size_t>(*length);
    if (!_streaming) _body.reserve(_remaining);
    // A zero length has to finish here, because the loop in _feed changes state only when there
    // are bytes to read.
    _state = _remaining == 0 ? State::done : State::lengthBody;
    return;
  }
  _state = State::untilClose;
}

void HttpResponseReader::_chunkSizeLine(std::string_view line) {
  // chunk-size [BWS ";" extensions]; the extensions are read past.
  const size_t end = std::min(line.find(';'), line.size());
  const std::string_view digits = trimmed(line.substr(0, end));
  // The empty test comes first, so front() is not called on an empty line.
  if (digits.empty() || line.front() == ' ' || line.front() == '\t') {
    refuse("the response has an invalid chunk size");
  }
  uint64_t size = 0;
  for (char c : digits) {
    int value = -1;
    if (c >= '0' && c <= '9') value = c - '0';
    if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
    if (value < 0) refuse("the response has an invalid chunk size");
    // "1a" is read as 1 and then 1 * 16 + 10 = 26. Checking the cap after each digit stops a long
    // number as soon as it is too big.
    size = size * 16 + static_cast<uint64_t>(value);
    if (size > _limits.maxBodyBytes) tooLong(_limits.maxBodyBytes);
  }
  if (size == 0) {
    _state = State::trailers;
    return;
  }
  // Refuses a chunk that cannot fit before its data arrives: with a cap of 100 and 80 bytes read,
  // a size of 30 exceeds the 20 left. The subtraction cannot wrap, because _appendBody keeps
  // _bodyBytes within the cap.
  if (size > _limits.maxBodyBytes - _bodyBytes) tooLong(_limits.maxBodyBytes);
  _remaining = static_cast<size_t>(size);
  _state = State::chunkData;
}

// Each body byte passes through here whatever the framing, so this check also limits bodies that
// announce no length.
void HttpResponseReader::_appendBody(std::string_view bytes) {
  if (bytes.size() > _limits.maxBodyBytes - _bodyBytes) tooLong(_limits.maxBodyBytes);
  _bodyBytes += bytes.size();
  _body.append(bytes);
}

}  // namespace karvo
