// One client connection of the request service as a small state machine: its non-blocking
// socket, the unanswered input (a buffer that starts small and grows only for a long line), who
// wrote each line, and the answer bytes the socket has not taken yet. It never blocks and never
// decides an answer; the service's event loop drives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "peer.h"
#include "unique_fd.h"

namespace ostrel {

// Longest request line in bytes, line feed included.
inline constexpr size_t kMaxLineWithFeed = 65536;
// A connection starts with a small buffer (requests are a few hundred bytes) and gives a grown
// one back once the long line is answered: a thousand held connections then cost little memory.
inline constexpr size_t kInitialReadBuffer = 1024;

// Who wrote one request line. The kernel hands over the writer's credentials with the data
// (SCM_CREDENTIALS) and never joins bytes of different writers in one read, so each line is
// known to come from the connecting process or not.
struct LineSource {
  uint32_t uid = 0;  // the connection's user (from SO_PEERCRED), for the refusal log
  bool byConnectingProcess = true;
  uint32_t foreignWriter = 0;  // another writer of the line (its pid, 0 when it is not visible)
};

class Connection {
 public:
  enum class Input {
    received,    // bytes were added; look for lines again, then read again
    // bytes were added and the read took less than it could: the socket most likely holds no
    // more, so once the lines are answered the connection waits for the loop's next report
    // rather than reading into an empty socket
    receivedShort,
    wouldBlock,  // nothing to read now
    ended,       // end of stream; a last line without its line feed may remain (takeRest)
    failed,      // a read error, or a line that cannot fit: close without an answer
  };
  enum class Output { done, wouldBlock, failed };
  // What the connection waits for in the event loop.
  enum class Phase {
    reading,  // lines are answered as they come
    busy,     // a request is with a worker; nothing is read until its answer is written
  };

  // `fd` must be non-blocking and have SO_PASSCRED set (inherited from the listener), else no
  // line counts as written by the connecting process. `peerComplete`: nothing is left to look up.
  Connection(UniqueFd fd, uint32_t uid, Peer peer, bool peerComplete);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  [[nodiscard]] int fd() const { return fd_.get(); }
  [[nodiscard]] uint32_t uid() const { return uid_; }
  [[nodiscard]] const Peer& peer() const { return peer_; }
  // Replaces the peer once the part that may wait has been looked up (Admission::completePeer).
  void completePeer(Peer peer) {
    peer_ = std::move(peer);
    peerComplete_ = true;
  }
  [[nodiscard]] bool peerComplete() const { return peerComplete_; }

  // The next complete line (line feed and a carriage return before it removed) with its writer,
  // taken out of the buffer; nothing while no complete line is buffered.
  [[nodiscard]] std::optional<std::string> takeLine(LineSource* source);
  // After Input::ended: the bytes after the last line feed, if any (a last request line).
  [[nodiscard]] std::optional<std::string> takeRest(LineSource* source);
  // One read from the socket. Call only when takeLine() has nothing.
  [[nodiscard]] Input receive();

  // Queues an answer line (line feed included) and writes as much of the queue as the socket
  // takes now.
  [[nodiscard]] Output queueAnswer(std::string line);
  // Writes more of the queued answer bytes.
  [[nodiscard]] Output flush();
  [[nodiscard]] bool writing() const { return sent_ < out_.size(); }

  // The event loop's bookkeeping.
  Phase phase = Phase::reading;
  bool ended = false;     // the stream ended: closed once the last answer is out
  // Counts against its user's cap of open connections; false once its client has closed it while
  // a request ran (ConnectionSlots::releaseToClosed).
  bool counted = true;
  uint32_t interest = 0;  // the epoll events registered; 0 while not registered
  // Position in the service's deadline list while the connection waits for its client.
  std::optional<std::list<Connection*>::iterator> deadlineEntry;
  // The idle deadline (steady clock, milliseconds) that entry stands for.
  int64_t deadlineMs = 0;

 private:
  [[nodiscard]] LineSource source() const;
  std::string cut(size_t lineEnd, size_t next);

  UniqueFd fd_;
  uint32_t uid_;
  Peer peer_;
  bool peerComplete_;
  uint32_t connecting_;  // pid of the process that connected, 0 when unknown

  // The unanswered input is buf_[start_, end_); scanned_ bytes of it are known to hold no line
  // feed.
  std::vector<char> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  size_t scanned_ = 0;
  // Writers are tracked in stream offsets: a line is foreign when any byte of it came after
  // foreignEnd_ was last moved, i.e. when a read from another writer ended inside or after it.
  uint64_t consumed_ = 0;    // stream offset of buf_[start_]
  uint64_t foreignEnd_ = 0;  // stream offset just after the last byte of another writer
  uint32_t foreignWriter_ = 0;

  std::string out_;
  size_t sent_ = 0;
};

}  // namespace ostrel
