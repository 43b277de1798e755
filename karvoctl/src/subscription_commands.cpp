// karvoctl import KEY-OR-LINK, karvoctl subscription [--refresh], karvoctl forget: the app's
// subscription from the command line, over the same keychain items as the app (one subscription
// for both). Output is for people; --json prints one JSON object instead:
//   {"phase", "message", "fromCache", "locations": [{"id", "name", "countryCode", "city", "tag"}],
//    "catalog": {"catalogId", "securityEpoch", "catalogSequence", "issuedAt", "expiresAt",
//                "fetchedAt", "freshness", "clockUnknown"} or null}
// `import` adds "outcome" ("ImportCommitted", "ImportRefused" or "ImportSuperseded").
// Every text that came from a server is escaped for the terminal in both forms (terminal_text.h).
// "--" ends the options, so a key may start with "--". An import link whose manifest URL carries
// user credentials is refused before anything is fetched or stored.
//
// Test builds only (the build names a development CA): KARVO_TEST_MANIFEST_BASES, a
// comma-separated list of manifest bases, replaces the build's ManifestBaseUrls, so tests can run
// the catalog test server on free ports. Release builds ignore it.
#include <karvo_build_settings.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <QUrl>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "async/blocking_wait.h"
#include "command.h"
#include "config/catalog_keys.h"
#include "device/device_id.h"
#include "diag/event_journal.h"
#include "iso_time.h"
#include "manifest/manifest_client.h"
#include "subscription/deep_link.h"
#include "subscription/keychain_secure_items.h"
#include "subscription/subscription_provider.h"
#include "subscription/subscription_store.h"
#include "terminal_text.h"

namespace karvoctl {
namespace {

using karvo::SubscriptionProvider;
using karvo::SubscriptionSnapshot;
using Json = nlohmann::ordered_json;

constexpr const char* kBasesOverride = "KARVO_TEST_MANIFEST_BASES";
constexpr const char* kServiceOverride = "KARVO_TEST_KEYCHAIN_SERVICE";

// Development builds only: an override from the environment (so that tests can point the
// command at their own servers and keychain service); release builds ignore it.
const char* developmentOverride(const char* name) {
  if (karvo::settings::developmentCaFile.empty()) return nullptr;
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

QStringList manifestBases() {
  if (const char* override = developmentOverride(kBasesOverride)) {
    return QString::fromUtf8(override).split(QLatin1Char(','), Qt::SkipEmptyParts);
  }
  return karvo::deep_link::defaultManifestBases();
}

template <typename T>
T wait(QCoro::Task<T>&& task) {
  return karvo::blockingWait(std::move(task));
}
inline void wait(QCoro::Task<>&& task) {
  karvo::blockingWait(std::move(task));
}

// Everything one command needs. It lives until the process ends and is never torn down: a
// command may return while work it started is still in flight (restore's confirming fetch, a
// host lookup on Qt's threads), and destroying the application under that work makes Qt start
// threads without it and race the exit handlers. main() ends the process without teardown.
struct Session {
  static Session& forThisRun() { return *new Session; }

  Session() {
    if (!QCoreApplication::instance()) {
      static int argc = 1;
      static char name[] = "karvoctl";
      static char* argv[] = {name, nullptr};
      app = std::make_unique<QCoreApplication>(argc, argv);
    }
    if (const char* service = developmentOverride(kServiceOverride)) {
      store = std::make_shared<karvo::SecureSubscriptionStore>(
          std::make_shared<karvo::KeychainSecureItems>(QString::fromUtf8(service)));
    } else {
      store = std::make_shared<karvo::SecureSubscriptionStore>();
    }
    const std::string hwid = wait(karvo::ensureDeviceId(*store));
    client = std::make_shared<karvo::ManifestClient>(karvo::catalogKeys(),
                                                     karvo::DeviceIdentity{hwid}, journal);
    SubscriptionProvider::Options options;
    options.manifestBases = manifestBases();
    options.refreshInterval = std::chrono::milliseconds(0);
    provider = std::make_unique<SubscriptionProvider>(store, client, options);
    QObject::connect(provider.get(), &SubscriptionProvider::snapshotPublished,
                     [this](const SubscriptionSnapshot& s) { published.push_back(s); });
  }

  std::unique_ptr<QCoreApplication> app;
  karvo::EventJournal journal;
  std::shared_ptr<karvo::SecureSubscriptionStore> store;
  std::shared_ptr<karvo::ManifestClient> client;
  std::unique_ptr<SubscriptionProvider> provider;
  std::vector<SubscriptionSnapshot> published;
};

Json timeJson(const std::optional<karvo::CatalogTime>& t) {
  if (!t) return nullptr;
  return isoUtc(*t);
}

Json snapshotJson(const SubscriptionSnapshot& snapshot, const SubscriptionProvider& provider) {
  Json out = Json::object();
  out["phase"] = std::string(karvo::subscriptionPhaseName(snapshot.phase));
  out["message"] = snapshot.message ? Json(*snapshot.message) : Json(nullptr);
  out["fromCache"] = snapshot.fromCache;
  Json locations = Json::array();
  if (snapshot.manifest) {
    for (const karvo::Location& l : snapshot.manifest->locations()) {
      locations.push_back({{"id", l.id},
                           {"name", l.name},
                           {"countryCode", l.countryCode},
                           {"city", l.city ? Json(*l.city) : Json(nullptr)},
                           {"tag", l.tag()}});
    }
  }
  out["locations"] = std::move(locations);
  const auto& version = provider.acceptedVersion();
  if (!version) {
    out["catalog"] = nullptr;
    return out;
  }
  const auto freshness = provider.freshness();
  out["catalog"] = {
      {"catalogId", version->catalogId},
      {"securityEpoch", version->securityEpoch},
      {"catalogSequence", version->catalogSequence},
      {"issuedAt", timeJson(provider.issuedAt())},
      {"expiresAt", timeJson(provider.expiresAt())},
      {"fetchedAt", timeJson(provider.fetchedAt())},
      {"freshness", freshness ? Json(std::string(karvo::catalogFreshnessName(freshness->freshness)))
                              : Json(nullptr)},
      {"clockUnknown", freshness ? Json(freshness->clockUnknown) : Json(nullptr)},
  };
  return out;
}

// A value for people: text escaped for the terminal, `none` for null.
std::string textOr(const Json& value, const char* none) {
  return value.is_null() ? none
                         : forTerminal(value.is_string() ? value.get<std::string>() : value.dump());
}

void printForPeople(const Json& s) {
  std::cout << "phase: " << textOr(s["phase"], "-") << "\n";
  std::cout << "message: " << textOr(s["message"], "-") << "\n";
  std::cout << "from cache: " << (s["fromCache"].get<bool>() ? "yes" : "no") << "\n";
  std::cout << "locations: " << s["locations"].size() << "\n";
  for (const Json& l : s["locations"]) {
    std::cout << "  " << textOr(l["id"], "-") << "  " << textOr(l["name"], "-") << "  "
              << textOr(l["countryCode"], "-") << "  " << textOr(l["city"], "-") << "  tag "
              << textOr(l["tag"], "-") << "\n";
  }
  const Json& c = s["catalog"];
  if (c.is_null()) {
    std::cout << "catalog: none accepted\n";
    return;
  }
  std::cout << "catalog: " << textOr(c["catalogId"], "-") << " epoch " << c["securityEpoch"]
            << " sequence " << c["catalogSequence"] << "\n";
  std::cout << "  issued " << textOr(c["issuedAt"], "-") << ", expires "
            << textOr(c["expiresAt"], "never") << ", fetched " << textOr(c["fetchedAt"], "-")
            << "\n";
  std::cout << "  freshness " << textOr(c["freshness"], "-")
            << (c["clockUnknown"] == true ? " (clock unknown)" : "") << "\n";
}

struct Arguments {
  std::vector<std::string> positional;
  bool json = false;
  bool refresh = false;
  std::string unknown;
};

Arguments parse(const std::vector<std::string>& args) {
  Arguments out;
  bool options = true;
  for (const std::string& a : args) {
    if (!options) {
      out.positional.push_back(a);
    } else if (a == "--") {
      options = false;
    } else if (a == "--json") {
      out.json = true;
    } else if (a == "--refresh") {
      out.refresh = true;
    } else if (a.rfind("--", 0) == 0) {
      out.unknown = a;
    } else {
      out.positional.push_back(a);
    }
  }
  return out;
}

int failWith(const std::string& what) {
  std::cerr << "karvoctl: " << forTerminal(what) << "\n";
  return 1;
}

int runImport(const std::vector<std::string>& args) {
  const Arguments a = parse(args);
  if (!a.unknown.empty() || a.positional.size() != 1 || a.refresh) {
    std::cerr << "usage: karvoctl import [--json] [--] KEY-OR-LINK\n";
    return 2;
  }
  try {
    Session& session = Session::forThisRun();
    const QStringList urls = karvo::deep_link::manifestUrlsForKey(
        QString::fromStdString(a.positional[0]), session.provider->manifestBases());
    if (urls.isEmpty()) return failWith("not an access key or an import link");
    for (const QString& url : urls) {
      // Credentials in a link would be stored with the subscription and shown wherever its URL
      // is; the HTTPS client never sends them anyway.
      if (karvo::deep_link::carriesCredentials(QUrl(url))) {
        return failWith("the import link carries user credentials; it was not imported");
      }
    }
    const karvo::ImportOutcome outcome = wait(session.provider->importManifestUrls(urls));
    const auto* refused = std::get_if<karvo::ImportRefused>(&outcome);
    Json out = Json::object();
    out["outcome"] = std::string(karvo::importOutcomeName(outcome));
    // A refusal explains itself in its own snapshot, which a failed import does not publish.
    const Json shown = snapshotJson(
        refused ? refused->snapshot : session.provider->currentSnapshot(), *session.provider);
    out.update(shown);
    if (a.json) {
      std::cout << jsonForTerminal(out) << "\n";
    } else {
      std::cout << "outcome: " << textOr(out["outcome"], "-") << "\n";
      printForPeople(shown);
    }
    return std::holds_alternative<karvo::ImportCommitted>(outcome) ? 0 : 1;
  } catch (const std::exception& e) {
    return failWith("import failed: " + karvo::providerErrorText(std::current_exception()));
  }
}

int runSubscription(const std::vector<std::string>& args) {
  const Arguments a = parse(args);
  if (!a.unknown.empty() || !a.positional.empty()) {
    std::cerr << "usage: karvoctl subscription [--refresh] [--json]\n";
    return 2;
  }
  try {
    Session& session = Session::forThisRun();
    wait(session.provider->restore());
    SubscriptionSnapshot shown = session.provider->currentSnapshot();
    if (a.refresh) {
      // Joins the refresh restore started (or starts one).
      wait(session.provider->refresh());
      shown = session.provider->currentSnapshot();
    } else if (shown.phase == karvo::SubscriptionPhase::loading && session.published.size() >= 2) {
      // Without --refresh: what is stored, not the confirming fetch restore has just begun.
      shown = session.published[session.published.size() - 2];
    }
    const Json out = snapshotJson(shown, *session.provider);
    if (a.json) {
      std::cout << jsonForTerminal(out) << "\n";
    } else {
      printForPeople(out);
    }
    return 0;
  } catch (const std::exception& e) {
    return failWith("subscription failed: " + karvo::providerErrorText(std::current_exception()));
  }
}

int runForget(const std::vector<std::string>& args) {
  if (!args.empty()) {
    std::cerr << "usage: karvoctl forget\n";
    return 2;
  }
  try {
    Session& session = Session::forThisRun();
    wait(session.provider->forget());
    std::cout << "phase: "
              << karvo::subscriptionPhaseName(session.provider->currentSnapshot().phase) << "\n";
    return 0;
  } catch (const std::exception& e) {
    return failWith("forget failed: " + karvo::providerErrorText(std::current_exception()));
  }
}

}  // namespace

KARVOCTL_COMMAND("import", "[--json] [--] KEY-OR-LINK",
                 "Add a subscription by its access key or import link", runImport);
KARVOCTL_COMMAND("subscription", "[--refresh] [--json]",
                 "Show the stored subscription and its locations (--refresh: fetch it anew)",
                 runSubscription);
KARVOCTL_COMMAND("forget", "", "Remove the stored subscription from this user's keychain",
                 runForget);

}  // namespace karvoctl
