// The report endpoint of the catalog test server: POST /app/diag/KEY takes a gzip report (the
// server library gunzips it), keeps the last one for tests to read at GET /diag/last, and answers
// as the scenario key says (README.md). Test material only.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace catalogserver {

class DiagEndpoint {
 public:
  // Adds the routes to `server`; `role` ("primary", "mirror") is recorded with each report and
  // lets a scenario answer differently on the mirror.
  void install(httplib::Server& server, const std::string& role);
  // Ends held-back answers at once (the server is shutting down).
  void stop();

 private:
  void answer(const std::string& key, const std::string& role, const httplib::Request& req,
              httplib::Response& res);
  // Waits up to two minutes; false when stopped first.
  bool hold();

  std::mutex _mutex;
  std::condition_variable _cv;
  bool _stopping = false;
  nlohmann::ordered_json _last;  // null until the first report
  int _count = 0;
};

}  // namespace catalogserver
