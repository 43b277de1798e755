// Deciding the answer to one request line; see dispatch.h.
#include "dispatch.h"

#include <string>

#include "log.h"

namespace ostrel {

namespace {

// Answers one request in a fixed order: an undecodable line is refused first, then stop, start and
// update must pass the check on who wrote the line and the client check, and only then is the
// runner asked for its state and driven. A failed check gives the client a fixed text while the
// details go to the log, through the RefusalLog when one is passed. Errors of the runner itself go
// back to the client in full. A caller can ask mayBlock and isPrivileged about the same decoded
// request beforehand, to choose where dispatch may run.
Response refusal(std::string text) {
  Response r;
  r.error = std::move(text);
  return r;
}

void logRefusal(RefusalLog* refusals, uint32_t uid, const std::string& message) {
  if (refusals) {
    refusals->write(uid, message);
  } else {
    logLine(message);
  }
}

// The one list behind the checks in dispatch() and the answers of mayBlock() and isPrivileged(). A
// new operation that must not be open to everyone belongs here, or it skips the client check.
bool privileged(const std::string& op) {
  return op == "stop" || op == "start" || op == "update";
}

std::optional<BlockMode> blockModeOf(const std::string& text) {
  if (text.empty() || text == "on") return BlockMode::on;
  if (text == "off") return BlockMode::off;
  return std::nullopt;
}

// Reads the same request field as blockModeOf, with other words: "off" is valid for start but
// makes a stop a bad request.
std::optional<AfterStop> afterStopOf(const std::string& text) {
  if (text.empty() || text == "drop") return AfterStop::dropBlock;
  if (text == "keep") return AfterStop::keepBlock;
  return std::nullopt;
}

}  // namespace

// An undecodable line gives false, since dispatch() refuses it before touching the runner.
bool mayBlock(const std::optional<Request>& decoded, Runner& runner) {
  return decoded && (privileged(decoded->op) || runner.busy());
}

bool isPrivileged(const std::optional<Request>& decoded) {
  return decoded && privileged(decoded->op);
}

Response dispatch(std::string_view line, Runner& runner, const Admission& admission,
                  const Peer& peer, const LineSource& source, RefusalLog* refusals) {
  return dispatch(decodeRequest(line), runner, admission, peer, source, refusals);
}

Response dispatch(const std::optional<Request>& decoded, Runner& runner,
                  const Admission& admission, const Peer& peer, const LineSource& source,
                  RefusalLog* refusals) {
  if (!decoded) return refusal("bad request");
  const Request& request = *decoded;

  if (privileged(request.op)) {
    // The client check judges the process that connected; a line written by any other process
    // (a child that inherited the connection, say) is not its request.
    if (!source.byConnectingProcess) {
      logRefusal(refusals, source.uid,
                 request.op + " refused: request written by pid " +
                     std::to_string(source.foreignWriter) + ", not by the connecting pid " +
                     std::to_string(peer.pid));
      return refusal("client is not the KARVO app");
    }
    if (MaybeError refused = admission.verifyClient(peer)) {
      logRefusal(refusals, source.uid, request.op + " refused: " + refused->message());
      return refusal("client is not the KARVO app");
    }
  }

  // Read after the checks above, so a refused client never waits for the runner's lock.
  RunningState state = runner.running();
  if (request.op == "start") {
    if (state.running) {
      Response r;
      r.running = true;
      r.pid = state.pid;
      r.error = "already running";
      return r;
    }
    if (request.configPath.empty()) return refusal("bad request");
    std::optional<BlockMode> block = blockModeOf(request.block);
    if (!block) return refusal("bad request");
    if (MaybeError e = runner.start(request.configPath, request.selected, peer, *block)) {
      return refusal(e->message());
    }
    // `state` was taken before the start, so the new pid has to be read again.
    RunningState now = runner.running();
    Response r;
    r.ok = true;
    r.running = now.running;
    r.pid = now.pid;
    return r;
  }
  if (request.op == "status") {
    Response r;
    r.ok = true;
    r.running = state.running;
    r.pid = state.pid;
    r.error = state.lastError;
    r.build = std::string(helperBuild);
    r.blocking = state.blocking;
    if (state.running) r.controlPort = state.controlPort;
    return r;
  }
  // Still listed as privileged, so a client that fails the check gets that refusal instead of this
  // one.
  if (request.op == "update") return refusal("update is not supported here");
  if (request.op == "stop") {
    std::optional<AfterStop> after = afterStopOf(request.block);
    if (!after) return refusal("bad request");
    if (MaybeError e = runner.stop(*after)) return refusal(e->message());
    Response r;
    r.ok = true;
    return r;
  }
  return refusal("unknown op");
}

}  // namespace ostrel
