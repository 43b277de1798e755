// Report scenarios: each key stands for one answer of the report service.
#include "diag_endpoint.h"

#include <chrono>

namespace catalogserver {

using Json = nlohmann::ordered_json;

// Records each posted report and then answers it as its scenario key asks. One object can serve
// several servers, whose worker threads share the last report, the count and the stop flag under
// one mutex. A report is stored before its answer is chosen, so a test can read it while the
// answer is still held back. Held answers wait on the condition variable until their time is up or
// stop() is called.
void DiagEndpoint::install(httplib::Server& server, const std::string& role) {
  server.Post(R"(/app/diag/([A-Za-z0-9_-]{1,64}))",
              [this, role](const httplib::Request& req, httplib::Response& res) {
                // `role` is captured by value because the caller may pass a temporary string,
                // while the handler lives as long as the server. `this` is captured as a pointer,
                // so the endpoint must outlive request handling.
                answer(req.matches[1].str(), role, req, res);
              });
  server.Get("/diag/last", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(_mutex);
    Json out = Json::object();
    out["count"] = _count;
    out["last"] = _last;
    res.status = 200;
    res.set_content(out.dump(), "application/json");
  });
}

void DiagEndpoint::stop() {
  {
    std::lock_guard lock(_mutex);
    _stopping = true;
  }
  _cv.notify_all();
}

bool DiagEndpoint::hold() {
  std::unique_lock lock(_mutex);
  // The wait releases the mutex, so other reports are still recorded meanwhile. wait_for returns
  // the predicate's value, so a full two-minute wait gives true and a stop gives false.
  return !_cv.wait_for(lock, std::chrono::minutes(2), [this] { return _stopping; });
}

void DiagEndpoint::answer(const std::string& key, const std::string& role,
                          const httplib::Request& req, httplib::Response& res) {
  {
    Json headers = Json::object();
    for (const char* name : {"Content-Type", "Content-Encoding", "Content-Length", "Accept",
                             "User-Agent", "X-HWID", "X-Device-OS"}) {
      // An absent header is stored as null, which tells it apart from one sent with an empty
      // value.
      headers[name] = req.has_header(name) ? Json(req.get_header_value(name)) : Json(nullptr);
    }
    Json report = Json::object();
    report["key"] = key;
    report["role"] = role;
    report["path"] = req.path;
    report["headers"] = std::move(headers);
    // The server library has undone the gzip coding already.
    report["body"] = req.body;
    // The lock must end with this block: hold() takes the same non-recursive mutex further down.
    std::lock_guard lock(_mutex);
    _last = std::move(report);
    ++_count;
  }
  if (key == "diag-ok-noid") {
    res.status = 200;
    res.set_content("thank you", "text/plain");
  } else if (key == "diag-404") {
    res.status = 404;
  } else if (key == "diag-409") {
    res.status = 409;
    res.set_header("Retry-After", "7");
  } else if (key == "diag-409-date") {
    res.status = 409;
    res.set_header("retry-after", "Wed, 21 Oct 2026 07:28:00 GMT");
  } else if (key == "diag-429") {
    res.status = 429;
    res.set_header("Retry-After", "7");
  } else if (key == "diag-400") {
    res.status = 400;
  } else if (key == "diag-413") {
    res.status = 413;
  } else if (key == "diag-503") {
    res.status = 503;
  } else if (key == "diag-302") {
    res.status = 302;
    // The target key matches no scenario, so following the redirect ends in the ordinary 200
    // answer.
    res.set_header("Location", "/app/diag/diag-ok");
  } else if (key == "diag-hang" || (key == "diag-hang-primary" && role == "primary")) {
    // Holds the head back (until shutdown at most), then answers.
    if (hold()) res.status = 200;
  } else {
    res.status = 200;
    // The id carries the role, for example rep-mirror, so a test can tell which server accepted
    // the report.
    res.set_content(R"({"id":"rep-)" + role + R"("})", "application/json");
  }
}

}  // namespace catalogserver
