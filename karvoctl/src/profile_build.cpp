// karvoctl profile build MANIFEST.json [--nat64 PREFIX/96] [--catalog-address CIDR]...
//                      [--no-ru-direct] [--secret S]
// Builds the sing-box configuration the app would run for a manifest object (the `catalog`
// member of a catalog envelope) and prints it as compact JSON. A refused manifest or profile is
// printed as its text form on standard error with exit status 1.
#include <QByteArray>
#include <QRandomGenerator>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "engine/profile_builder.h"
#include "helper_paths.h"
#include "manifest/app_manifest.h"
#include "network/ip_address.h"
#include "network/nat64.h"

namespace karvoctl {
namespace {

constexpr const char* kUsage =
    "MANIFEST.json [--nat64 PREFIX/96] [--catalog-address CIDR]... [--no-ru-direct] [--secret S]";

int usageError(const std::string& message) {
  std::fprintf(stderr, "karvoctl profile build: %s\nusage: karvoctl profile build %s\n",
               message.c_str(), kUsage);
  return 2;
}

// 32 hexadecimal characters from the system's secure random source, like the app's own
// control-API secret.
std::string generatedSecret() {
  QByteArray bytes(16, Qt::Uninitialized);
  QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
  return bytes.toHex().toStdString();
}

// "ADDRESS/LENGTH" with an IPv4 (0..32) or IPv6 (0..128) address.
bool isCidr(const std::string& text) {
  size_t slash = text.find('/');
  if (slash == std::string::npos || slash + 1 >= text.size() || text.size() - slash > 4) {
    return false;
  }
  std::string length = text.substr(slash + 1);
  if (length.find_first_not_of("0123456789") != std::string::npos ||
      (length.size() > 1 && length[0] == '0')) {
    return false;
  }
  int bits = std::stoi(length);
  std::string address = text.substr(0, slash);
  if (karvo::parseIpv4(address)) return bits <= 32;
  if (karvo::parseIpv6(address)) return bits <= 128;
  return false;
}

int profileBuild(const std::vector<std::string>& args) {
  std::optional<std::string> manifestPath;
  std::optional<karvo::Nat64Prefix> nat64;
  std::vector<std::string> catalogAddresses;
  bool ruDirect = true;
  std::optional<std::string> secret;

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (arg == "--nat64") {
      auto text = value();
      if (!text) return usageError("--nat64 needs a value");
      nat64 = karvo::parseNat64Prefix(*text);
      if (!nat64) return usageError("--nat64 needs an IPv6 prefix ending in /96: " + *text);
    } else if (arg == "--catalog-address") {
      auto text = value();
      if (!text) return usageError("--catalog-address needs a value");
      if (!isCidr(*text)) return usageError("--catalog-address needs ADDRESS/LENGTH: " + *text);
      catalogAddresses.push_back(*text);
    } else if (arg == "--no-ru-direct") {
      ruDirect = false;
    } else if (arg == "--secret") {
      auto text = value();
      if (!text || text->empty()) return usageError("--secret needs a value");
      secret = *text;
    } else if (!arg.empty() && arg[0] == '-') {
      return usageError("unknown option " + arg);
    } else if (!manifestPath) {
      manifestPath = arg;
    } else {
      return usageError("more than one manifest file");
    }
  }
  if (!manifestPath) return usageError("no manifest file");

  std::ifstream file(*manifestPath, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "karvoctl profile build: cannot read %s\n", manifestPath->c_str());
    return 1;
  }
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  karvo::Json object;
  try {
    object = karvo::Json::parse(text);
  } catch (const karvo::Json::parse_error& e) {
    std::fprintf(stderr, "karvoctl profile build: %s is not JSON: %s\n", manifestPath->c_str(),
                 e.what());
    return 1;
  }

  try {
    karvo::AppManifest manifest = karvo::AppManifest::fromJson(object);
    std::string out = karvo::ProfileBuilder(karvo::engine::daemonRoot()).buildCompactText(
        manifest, catalogAddresses, secret ? *secret : generatedSecret(), {}, nat64, ruDirect);
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  } catch (const karvo::ManifestFormatException& e) {
    std::fprintf(stderr, "%s\n", e.toString().c_str());
  } catch (const karvo::ProfileRejected& e) {
    std::fprintf(stderr, "%s\n", e.toString().c_str());
  } catch (const karvo::Json::exception& e) {
    // Only a secret that is not UTF-8 gets here: the manifest's texts were checked when parsed.
    std::fprintf(stderr, "karvoctl profile build: %s\n", e.what());
  }
  return 1;
}

}  // namespace

KARVOCTL_COMMAND("profile build", kUsage,
                 "Print the core configuration the app builds from a manifest", profileBuild);

}  // namespace karvoctl
