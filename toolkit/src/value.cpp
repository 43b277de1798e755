// Value helpers.
#include "value.h"

#include <cstdio>

namespace karvo::toolkit {

// Reads values in two ways: a key lookup that gives null both for a missing key and for a value
// that is not a map, and a recursive rendering that appends text to one string. The pointer from
// the lookup refers into the map, so it is valid only while that entry exists.
const Value* Value::find(const std::string& key) const {
  if (!isMap()) return nullptr;
  const Map& m = asMap();
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

namespace {

void render(const Value& value, std::string& out) {
  struct Visitor {
    std::string& out;
    void operator()(std::monostate) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(int64_t i) const { out += std::to_string(i); }
    void operator()(double d) const {
      char buf[32];
      // Seventeen significant digits tell distinct finite doubles apart: 0.1 gives
      // 0.10000000000000001, while 2.0 gives just 2.
      std::snprintf(buf, sizeof buf, "%.17g", d);
      out += buf;
    }
    void operator()(const std::string& s) const { out += '"' + s + '"'; }
    void operator()(const List& l) const {
      out += '[';
      for (size_t i = 0; i < l.size(); ++i) {
        if (i) out += ',';
        render(l[i], out);
      }
      out += ']';
    }
    void operator()(const Map& m) const {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : m) {
        if (!first) out += ',';
        first = false;
        out += '"' + k + "\":";
        render(v, out);
      }
      out += '}';
    }
  };
  std::visit(Visitor{out}, value.storage());
}

}  // namespace

std::string toDebugString(const Value& value) {
  std::string out;
  render(value, out);
  return out;
}

}  // namespace karvo::toolkit
