// The connectivity-check endpoints.
#include "diagnostics/probe_urls.h"

namespace karvo {

// Builds the URL list once, on first use, and hands out references to it; the host list is derived
// from it on each call.
const std::vector<QUrl>& exitProbeUrls() {
  static const std::vector<QUrl> urls = {
      QUrl(QStringLiteral("https://www.gstatic.com/generate_204")),
      QUrl(QStringLiteral("https://cp.cloudflare.com/generate_204")),
  };
  return urls;
}

std::vector<std::string> exitProbeHosts() {
  std::vector<std::string> hosts;
  for (const QUrl& url : exitProbeUrls()) hosts.push_back(url.host().toStdString());
  return hosts;
}

}  // namespace karvo
