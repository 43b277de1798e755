// Control-API requests with the bearer header.
#include "control_api.h"

namespace netlab {

// A refused or timed-out connect comes back in the result's error field, since httpExchange
// catches the LabError.
HttpResult ControlApi::get(const std::string& path, std::chrono::milliseconds timeout) const {
  HttpRequest request;
  request.path = path;
  request.headers = {{"Authorization", "Bearer " + secret_}};
  return httpExchange(ns_, std::string(kControlHost), port_, request, timeout);
}

// Sends jsonBody unchanged and takes no timeout, so httpExchange's default applies.
HttpResult ControlApi::put(const std::string& path, const std::string& jsonBody) const {
  HttpRequest request;
  request.method = "PUT";
  request.path = path;
  request.headers = {{"Authorization", "Bearer " + secret_}, {"Content-Type", "application/json"}};
  request.body = jsonBody;
  return httpExchange(ns_, std::string(kControlHost), port_, request);
}

}  // namespace netlab
