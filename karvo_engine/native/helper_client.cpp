// The helper daemon's client: request encoding and lenient answer decoding.
#include "helper_client.h"

#include <nlohmann/json.hpp>

namespace karvo::engine {

// Turns a map of strings into one JSON line, passes it through the transport and reads the answer
// member by member. send() chains encode(), exchange() and decode(). Both codecs are static and
// keep no state, so they also work without a transport.
std::string HelperClient::encode(const HelperRequest& request) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : request) object[key] = value;
  // dump() escapes line breaks inside texts, so the line feed below is the only one.
  return object.dump() + "\n";
}

HelperReply HelperClient::decode(const std::string& line) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(line);
  } catch (const nlohmann::json::parse_error& e) {
    // Rethrown as a plain runtime_error, not a HelperError: helperResponds() tells the two apart
    // and counts unparsable text as an answer.
    throw std::runtime_error(e.what());
  }
  if (!value.is_object()) throw HelperError::io("unreadable reply");
  HelperReply reply;
  auto member = [&](const char* name) -> const nlohmann::json* {
    auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
  };
  // A member of the wrong type is skipped, not refused: with "ok": 1 the value is no boolean, so
  // ok stays false.
  if (auto* v = member("ok"); v && v->is_boolean()) reply.ok = v->get<bool>();
  if (auto* v = member("running"); v && v->is_boolean()) reply.running = v->get<bool>();
  if (auto* v = member("pid"); v && v->is_number_integer()) reply.pid = v->get<int64_t>();
  if (auto* v = member("error"); v && v->is_string()) reply.error = v->get<std::string>();
  if (auto* v = member("build"); v && v->is_string()) reply.build = v->get<std::string>();
  if (auto* v = member("blocking"); v && v->is_boolean()) reply.blocking = v->get<bool>();
  if (auto* v = member("controlPort"); v && v->is_number_integer()) {
    const int64_t port = v->get<int64_t>();
    // A port of 70000 or -1 leaves the default 0, which the plugin's status() does not pass on.
    if (port > 0 && port <= 65535) reply.controlPort = port;
  }
  return reply;
}

HelperReply HelperClient::send(const HelperRequest& request) const {
  return decode(transport_->exchange(encode(request)));
}

}  // namespace karvo::engine
