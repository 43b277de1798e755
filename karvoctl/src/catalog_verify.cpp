// karvoctl catalog verify FILE [--now ISO8601]: verifies a catalog envelope against the build's
// pinned keys and prints its claims and freshness as one JSON object; a refusal is printed as
// "kind: message" on standard error with exit status 1. "--" ends the options (a FILE may start
// with "--"). At most one character more than the longest acceptable envelope is read, so a
// device or an endless file is refused as too long instead of filling memory.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "catalog/catalog_freshness.h"
#include "catalog/catalog_refused.h"
#include "catalog/catalog_verifier.h"
#include "catalog/signed_statement.h"
#include "command.h"
#include "config/catalog_keys.h"
#include "iso_time.h"
#include "terminal_text.h"

namespace karvoctl {
namespace {

using karvo::CatalogTime;

int catalogVerify(const std::vector<std::string>& args) {
  std::optional<std::string> path;
  std::optional<CatalogTime> now;
  bool options = true;
  for (size_t i = 0; i < args.size(); ++i) {
    if (options && args[i] == "--") {
      options = false;
    } else if (options && args[i] == "--now") {
      if (i + 1 >= args.size()) {
        std::fputs("karvoctl: --now needs a time (ISO 8601, for example 2026-12-15T02:00:00Z)\n",
                   stderr);
        return 2;
      }
      now = parseIsoUtc(args[++i]);
      if (!now) {
        std::fprintf(stderr, "karvoctl: --now \"%s\" is not an ISO 8601 time\n",
                     forTerminal(args[i]).c_str());
        return 2;
      }
    } else if (!path && (!options || args[i].rfind("--", 0) != 0)) {
      path = args[i];
    } else {
      std::fputs("usage: karvoctl catalog verify FILE [--now ISO8601]\n", stderr);
      return 2;
    }
  }
  if (!path) {
    std::fputs("usage: karvoctl catalog verify FILE [--now ISO8601]\n", stderr);
    return 2;
  }

  std::string envelope;
  {
    std::ifstream in(*path, std::ios::binary);
    if (in) {
      envelope.resize(karvo::kMaxEnvelopeChars + 1);
      in.read(envelope.data(), static_cast<std::streamsize>(envelope.size()));
      envelope.resize(static_cast<size_t>(in.gcount()));
    }
    if (!in && !in.eof()) {
      std::fprintf(stderr, "karvoctl: cannot read \"%s\"\n", forTerminal(*path).c_str());
      return 2;
    }
    // The envelope is checked exactly as it would arrive: a trailing line break is a defect.
  }

  try {
    const karvo::VerifiedCatalog verified =
        karvo::verifyCatalogEnvelope(envelope, karvo::catalogKeys());
    const karvo::CatalogClaims& claims = verified.claims;
    const CatalogTime at = now.value_or(
        std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()));
    const karvo::CatalogFreshnessState state =
        karvo::kCatalogFreshnessPolicy.assess(claims.expiresAt, std::nullopt, claims.issuedAt, at);

    nlohmann::ordered_json out;
    out["issuer"] = claims.issuer;
    out["trustDomain"] = claims.trustDomain;
    out["catalogId"] = claims.version.catalogId;
    out["securityEpoch"] = claims.version.securityEpoch;
    out["catalogSequence"] = claims.version.catalogSequence;
    out["issuedAt"] = isoUtc(claims.issuedAt);
    out["expiresAt"] = claims.expiresAt ? nlohmann::ordered_json(isoUtc(*claims.expiresAt))
                                        : nlohmann::ordered_json(nullptr);
    out["freshness"] = std::string(karvo::catalogFreshnessName(state.freshness));
    out["clockUnknown"] = state.clockUnknown;
    std::cout << jsonForTerminal(out) << '\n';
    return 0;
  } catch (const karvo::CatalogRefused& refused) {
    std::fprintf(stderr, "%s\n", forTerminal(refused.toString()).c_str());
    return 1;
  }
}

}  // namespace

KARVOCTL_COMMAND("catalog verify", "[--now ISO8601] [--] FILE",
                 "Verify a catalog envelope against the pinned keys and print its claims",
                 catalogVerify);

}  // namespace karvoctl
