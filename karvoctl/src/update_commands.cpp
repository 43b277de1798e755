// karvoctl update check|download|install: the app's self-update from the command line, over the
// same code as the app. The release document comes from --document (an https URL, fetched with the
// app's HTTPS client, or a file); the app takes it from the catalog manifest instead.
//   update check    --document SRC [--json]   the update this build is offered
//   update download --document SRC [--folder DIR] [--json]
//   update install  --document SRC [--folder DIR] [--bundle DIR] [--opener PROGRAM] [--json]
// --folder defaults to the app's update folder, --bundle to the bundle this program runs from.
// Output is for people; --json prints one JSON object instead. Exit status 0 on success (install:
// the new version was started or the archive opened for the user), 1 on a failure, 2 on misuse.
#include <QCoreApplication>
#include <QUrl>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "async/blocking_wait.h"
#include "command.h"
#include "net/https_client.h"
#include "update/https_release_transport.h"
#include "update/linux_update_installer.h"
#include "update/release_download.h"

namespace karvoctl {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

struct Options {
  std::string document;
  std::string folder;
  std::string bundle;
  std::string opener = "xdg-open";
  bool json = false;
};

std::optional<Options> parse(const std::vector<std::string>& args, bool download, bool install) {
  Options options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--json") {
      options.json = true;
    } else if (a == "--document" && hasValue) {
      options.document = args[++i];
    } else if (a == "--folder" && hasValue && download) {
      options.folder = args[++i];
    } else if (a == "--bundle" && hasValue && install) {
      options.bundle = args[++i];
    } else if (a == "--opener" && hasValue && install) {
      options.opener = args[++i];
    } else {
      std::cerr << "karvoctl update: unknown or incomplete option \"" << a << "\"\n";
      return std::nullopt;
    }
  }
  if (options.document.empty()) {
    std::cerr << "karvoctl update: --document is required\n";
    return std::nullopt;
  }
  return options;
}

void ensureApp() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "karvoctl";
  static char* argv[] = {name, nullptr};
  new QCoreApplication(argc, argv);  // lives to the end of the process (main ends it)
}

const karvo::HttpsClient& client() {
  static const karvo::HttpsClient instance;
  return instance;
}

// The document as JSON, or none (with the reason on standard error).
std::optional<karvo::ReleaseJson> readDocument(const std::string& source) {
  std::string text;
  if (source.rfind("https://", 0) == 0) {
    karvo::HttpsRequest request;
    request.url = QUrl(QString::fromStdString(source), QUrl::StrictMode);
    request.maxBodyBytes = 64 * 1024;
    try {
      const auto response = karvo::blockingWait(client().get(request));
      if (response.status != 200) {
        std::cerr << "karvoctl update: the document answered HTTP " << response.status << "\n";
        return std::nullopt;
      }
      text = response.body;
    } catch (const std::exception& e) {
      std::cerr << "karvoctl update: cannot fetch the document: " << e.what() << "\n";
      return std::nullopt;
    }
  } else {
    std::ifstream in(source, std::ios::binary);
    if (!in) {
      std::cerr << "karvoctl update: cannot read " << source << "\n";
      return std::nullopt;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    text = bytes.str();
  }
  auto json = karvo::ReleaseJson::parse(text, nullptr, false);
  if (json.is_discarded()) json = karvo::ReleaseJson();  // not JSON: verification refuses it
  return json;
}

Json releaseJson(const karvo::PlatformRelease& r) {
  return Json{{"version", r.version},
              {"build", r.build},
              {"size", r.size},
              {"sha256", r.sha256},
              {"urls", r.urls}};
}

// The offered update, printed; none when there is none (printed too).
std::optional<karvo::PlatformRelease> check(const Options& options, Json& out) {
  ensureApp();
  const auto document = readDocument(options.document);
  if (!document) return std::nullopt;
  const karvo::AppUpdate update =
      karvo::appUpdate(*document, karvo::buildUpdateContext(), karvo::pinnedUpdateKeys());
  out["offered"] = update.release.has_value();
  out["required"] = update.required;
  out["release"] = update.release ? releaseJson(*update.release) : Json();
  if (!options.json) {
    if (update.release) {
      std::cout << "update: version " << update.release->version << " (build "
                << update.release->build << ") is available\n";
    } else {
      std::cout << "update: none\n";
    }
    if (update.required) std::cout << "update: this build is no longer supported\n";
  }
  return update.release;
}

std::optional<fs::path> download(const Options& options, const karvo::PlatformRelease& release,
                                 Json& out) {
  karvo::HttpsReleaseTransport transport(client());
  const fs::path folder =
      options.folder.empty() ? karvo::defaultUpdateFolder() : fs::path(options.folder);
  try {
    const fs::path file =
        karvo::blockingWait(karvo::downloadRelease(release, folder, &transport, {}));
    out["file"] = file.string();
    if (!options.json) std::cout << "update: downloaded " << file.string() << "\n";
    return file;
  } catch (const karvo::ReleaseDownloadException& e) {
    out["error"] = e.toString();
    out["integrity"] = e.integrity();
    if (!options.json) std::cerr << "update: download failed: " << e.toString() << "\n";
  }
  return std::nullopt;
}

int finish(const Options& options, const Json& out, int status) {
  if (options.json) std::cout << out.dump() << "\n";
  return status;
}

int updateCheck(const std::vector<std::string>& args) {
  const auto options = parse(args, false, false);
  if (!options) return 2;
  Json out = Json::object();
  (void)check(*options, out);
  return finish(*options, out, out.contains("offered") ? 0 : 1);
}

int updateDownload(const std::vector<std::string>& args) {
  const auto options = parse(args, true, false);
  if (!options) return 2;
  Json out = Json::object();
  const auto release = check(*options, out);
  if (!release) return finish(*options, out, 1);
  return finish(*options, out, download(*options, *release, out) ? 0 : 1);
}

int updateInstall(const std::vector<std::string>& args) {
  const auto options = parse(args, true, true);
  if (!options) return 2;
  Json out = Json::object();
  const auto release = check(*options, out);
  if (!release) return finish(*options, out, 1);
  const auto file = download(*options, *release, out);
  if (!file) return finish(*options, out, 1);
  std::optional<fs::path> bundle = karvo::LinuxUpdateInstaller::runningBundle();
  if (!options->bundle.empty()) bundle = fs::path(options->bundle);
  karvo::LinuxUpdateInstaller installer(
      bundle,
      std::make_unique<karvo::LinuxInstallTools>(karvo::pinnedBundleIdentity(), options->opener));
  const karvo::InstallResult result = installer.install(*file, *release);
  static const char* kNames[] = {"started", "needsPermission", "openedManually", "failed"};
  out["outcome"] = kNames[static_cast<int>(result.outcome)];
  out["message"] = result.message;
  if (!options->json) {
    std::cout << "update: install " << kNames[static_cast<int>(result.outcome)]
              << (result.message.empty() ? "" : ": " + result.message) << "\n";
  }
  const bool ok = result.outcome == karvo::InstallOutcome::started ||
                  result.outcome == karvo::InstallOutcome::openedManually;
  return finish(*options, out, ok ? 0 : 1);
}

}  // namespace

KARVOCTL_COMMAND("update check", "--document URL|FILE [--json]",
                 "Show the update this build is offered by a release document", updateCheck);
KARVOCTL_COMMAND("update download", "--document URL|FILE [--folder DIR] [--json]",
                 "Download and verify the offered update", updateDownload);
KARVOCTL_COMMAND("update install",
                 "--document URL|FILE [--folder DIR] [--bundle DIR] [--opener PROGRAM] [--json]",
                 "Download, verify and install the offered update", updateInstall);

}  // namespace karvoctl
