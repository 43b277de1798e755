// Real app bundles for the update flow's install test and benchmark: an installed one and a
// release archive of the next build, made by packaging/make-bundle around the update probe, with
// a payload of incompressible library files to make the install take its real time.
#pragma once

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include "update/install_tools.h"
#include "update/release_document.h"

namespace karvo::testing {

struct ReleaseBundles {
  std::filesystem::path installed;  // .../inst/karvo, build 2027
  std::filesystem::path archive;    // the release of build 2028
  PlatformRelease release;
};

inline std::string makeBundle(const std::filesystem::path& out, long long build,
                              const std::filesystem::path& lib) {
  std::filesystem::create_directories(out);
  QStringList args{"--app",     KARVO_BINARY_DIR "/karvo_core/update-probe",
                   "--build",   QString::number(build),
                   "--version", "1.4.0",
                   "--key",     KARVO_SOURCE_DIR "/testing/keys/release-signing.pem",
                   "--out",     QString::fromStdString(out.string())};
  if (!lib.empty()) args << "--lib" << QString::fromStdString(lib.string());
  QProcess process;
  process.start(KARVO_SOURCE_DIR "/packaging/make-bundle", args);
  if (!process.waitForFinished(300'000) || process.exitCode() != 0) {
    throw std::runtime_error("make-bundle: " + process.readAllStandardError().toStdString());
  }
  std::istringstream line(process.readAllStandardOutput().toStdString());
  std::string archive;
  line >> archive;
  return archive;
}

// `payloadMb` MiB of random bytes in 8 MiB library files go into the release.
inline ReleaseBundles makeReleaseBundles(const std::filesystem::path& root, int payloadMb) {
  const std::filesystem::path lib = root / "payload";
  std::filesystem::create_directories(lib);
  std::mt19937_64 random(2028);
  std::string chunk(1 << 20, '\0');
  for (int file = 0; file * 8 < payloadMb; ++file) {
    std::ofstream out(lib / ("libpayload" + std::to_string(file) + ".so"), std::ios::binary);
    for (int mb = 0; mb < 8 && file * 8 + mb < payloadMb; ++mb) {
      for (size_t i = 0; i < chunk.size(); i += 8) {
        const uint64_t value = random();
        chunk.replace(i, 8, reinterpret_cast<const char*>(&value), 8);
      }
      out << chunk;
    }
  }
  ReleaseBundles bundles;
  const std::string installedArchive = makeBundle(root / "inst", 2027, {});
  std::filesystem::remove(installedArchive);
  bundles.installed = root / "inst" / "karvo";
  bundles.archive = makeBundle(root / "rel", 2028, lib);
  std::filesystem::remove_all(root / "rel" / "karvo");
  std::filesystem::remove_all(lib);

  QFile file(QString::fromStdString(bundles.archive.string()));
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read the release");
  QCryptographicHash hash(QCryptographicHash::Sha256);
  hash.addData(&file);
  bundles.release.version = "1.4.0";
  bundles.release.build = 2028;
  bundles.release.size = file.size();
  bundles.release.sha256 = hash.result().toHex().toStdString();
  bundles.release.urls = {"https://dl.karvo.test/" + bundles.archive.filename().string()};
  return bundles;
}

// The real tools, but the relaunch is counted instead of done: no new app starts here.
class CountedRelaunchTools final : public LinuxInstallTools {
 public:
  int relaunches = 0;
  std::string relaunchAfter(pid_t, const std::filesystem::path&) override {
    ++relaunches;
    return {};
  }
};

}  // namespace karvo::testing
