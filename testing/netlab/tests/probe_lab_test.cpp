// The health probes and the report scrubber against a real tunnel in the lab.
//  - The exits probe, run from inside the client namespace against the real core's control API,
//    judges a live exit alive, and the same exit dead once the exit namespace silently drops its
//    packets (nftables; a drop, not a refusal: a connect there just hangs).
//  - The core's log of a real session that carried traffic to the target by its address and by
//    site names, with the subscription key, the device id and the control secret planted in it,
//    comes out of the scrubber with none of those values, addresses or names, while the exits'
//    own addresses, loopback and the lines' structure stay.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <QCoreApplication>
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>
#include <fstream>
#include <memory>
#include <thread>

#include "async/blocking_wait.h"
#include "async/scheduler.h"
#include "control_api.h"
#include "diag/diag_report_collector.h"
#include "diag/report_scrubber.h"
#include "diagnostics/clash_exits_probe.h"
#include "diagnostics/probe_urls.h"
#include "engine/profile_builder.h"
#include "entered_namespace.h"
#include "http_client.h"
#include "lab.h"
#include "lab_catalog.h"
#include "lab_fixture.h"
#include "lab_topology.h"
#include "real_core.h"
#include "tunnel_session.h"

namespace netlab {
namespace {

using karvo::ExitsInspection;
using karvo::ExitsVerdict;

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::string nftProgram() {
  for (const char* path : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

// Starts the lab profile on exit A and waits until the control API answers and traffic flows.
void startTunnel(const Lab& lab, const TunnelSession& session) {
  const DaemonAnswer started = session.start(std::string(kExits[0].tag));
  ASSERT_TRUE(started.ok) << started.raw << "\n" << session.logs();
  const ControlApi api(lab.client(), session.secret());
  ASSERT_TRUE(waitUntil([&] { return api.get("/version", 1s).status / 100 == 2; }, 10s))
      << session.logs();
  HttpRequest request;
  request.path = "/echo-peer";
  ASSERT_TRUE(waitUntil(
      [&] {
        const HttpResult r =
            httpExchange(lab.client(), std::string(kTargetAddress), kTargetPort, request, 3s);
        return r.status == 200 && r.body.find(kExits[0].address) != std::string::npos;
      },
      5s))
      << "no traffic through exit A\n"
      << session.logs();
}

// Whether a TCP connect from the client namespace to `address`:`port` is still pending after
// `wait` (dropped packets), as opposed to refused or made.
bool connectHangs(const Lab& lab, const std::string& address, uint16_t port,
                  std::chrono::milliseconds wait) {
  UniqueFd fd = lab.client().socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return false;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
}

class ProbeLabTest : public LabFixture {
 protected:
  // The probe as the app runs it, but from inside the client namespace, where the core's control
  // API listens, and against the lab's HTTPS target instead of the public check endpoints.
  ExitsInspection inspect(const Lab& lab, const std::string& secret, const std::string& tag) {
    karvo::ClashExitsProbeSettings settings;
    settings.port = kControlPort;
    settings.secret = secret;
    settings.probeUrls = {
        QUrl(QString::fromStdString("https://" + std::string(kTargetAddress) + "/generate_204"))};
    const EnteredNamespace entered(lab.client());
    const karvo::ClashExitsProbe probe(scheduler, settings);
    return karvo::blockingWait(probe.inspect(tag));
  }

  karvo::SystemScheduler scheduler;
};

TEST_F(ProbeLabTest, TheExitsProbeJudgesALiveExitAliveAndABlackholedOneDead) {
  NETLAB_REQUIRE_REAL_CORE(core);
  const std::string nft = nftProgram();
  if (nft.empty()) {
    if (realCoreRequired()) FAIL() << "nft (nftables) is not installed";
    GTEST_SKIP() << "nft (nftables) is not installed";
  }
  Lab lab(core);
  TunnelSession session(lab, core);
  ASSERT_NO_FATAL_FAILURE(startTunnel(lab, session));
  const LabExit& a = kExits[0];
  const LabExit& b = kExits[1];

  EXPECT_EQ(inspect(lab, session.secret(), std::string(a.tag)),
            (ExitsInspection{ExitsVerdict::alive, std::string(a.tag)}))
      << session.logs();
  EXPECT_EQ(inspect(lab, session.secret(), std::string(b.tag)).verdict, ExitsVerdict::alive);
  // The selector is routed through exit A and has a live member.
  EXPECT_EQ(inspect(lab, session.secret(), "karvo"),
            (ExitsInspection{ExitsVerdict::alive, std::string(a.tag)}));
  // A wrong secret: the core cannot be asked.
  EXPECT_EQ(inspect(lab, "not-the-secret", std::string(a.tag)).verdict, ExitsVerdict::unknown);

  // Exit B's packets now vanish in the exit namespace, the way a blocked server looks.
  const std::string rules = lab.workDir() + "/blackhole.nft";
  std::ofstream(rules) << "table inet karvo_lab_blackhole {\n"
                       << "  chain input {\n"
                       << "    type filter hook input priority 0; policy accept;\n"
                       << "    ip daddr " << b.address << " tcp dport " << b.port << " drop\n"
                       << "  }\n}\n";
  (void)runChecked({ipProgram(), "netns", "exec", lab.exit().name(), nft, "-f", rules});
  ASSERT_TRUE(connectHangs(lab, std::string(b.address), b.port, 1500ms))
      << "exit B is refused or answers instead of dropping";

  const auto begun = std::chrono::steady_clock::now();
  const ExitsInspection dead = inspect(lab, session.secret(), std::string(b.tag));
  // The target still answers over the direct route, so the exit itself is dead.
  EXPECT_EQ(dead, (ExitsInspection{ExitsVerdict::allDead, std::string(b.tag)})) << session.logs();
  // Judged within the core's delay limit plus the request margin, not left to "unknown".
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 15s);
  EXPECT_EQ(inspect(lab, session.secret(), std::string(a.tag)).verdict, ExitsVerdict::alive);
}

TEST_F(ProbeLabTest, TheScrubberLeavesNothingOfARealSessionsSecretsOrSites) {
  NETLAB_REQUIRE_REAL_CORE(core);
  Lab lab(core);
  // Debug level: the core writes its connection lines, with destinations and sniffed names. The
  // core sniffs HTTP only where a rule needs the name: the catalog's template gets one that
  // routes by domain, to the exit everything else takes as well.
  TunnelSession session(lab, core, "debug");
  {
    nlohmann::ordered_json manifestJson = catalogserver::labManifest();
    nlohmann::ordered_json rule = nlohmann::ordered_json::object();
    rule["domain_suffix"] = nlohmann::ordered_json::array({"example"});
    rule["outbound"] = "karvo";
    manifestJson["profile"]["singbox"]["route"]["rules"] = nlohmann::ordered_json::array({rule});
    const karvo::AppManifest manifest = karvo::AppManifest::fromJson(manifestJson);
    nlohmann::ordered_json profile = nlohmann::ordered_json::parse(
        karvo::ProfileBuilder(session.root())
            .buildCompactText(manifest, {}, session.secret(), {}, std::nullopt, true));
    profile["log"]["level"] = "debug";
    session.setProfile(profile.dump());
  }
  ASSERT_NO_FATAL_FAILURE(startTunnel(lab, session));

  // Traffic to the target by its address and by two site names (HTTP Host, which the core
  // sniffs), through exit A and, after a switch, exit B.
  const std::vector<std::string> sites = {"shop.visited.example", "mail.private-site.example"};
  const ControlApi api(lab.client(), session.secret());
  for (const LabExit* exit : {&kExits[0], &kExits[1]}) {
    (void)api.put("/proxies/karvo", nlohmann::json({{"name", exit->tag}}).dump());
    for (const std::string& site : sites) {
      HttpRequest request;
      request.path = "/echo-peer";
      request.headers = {{"Host", site}};
      const HttpResult r =
          httpExchange(lab.client(), std::string(kTargetAddress), kTargetPort, request, 5s);
      ASSERT_EQ(r.status, 200) << r.error;
    }
  }
  std::string log;
  ASSERT_TRUE(waitUntil(
      [&] {
        log = session.coreLog();
        return log.find(sites[1]) != std::string::npos &&
               log.find(std::string(kTargetAddress)) != std::string::npos;
      },
      5s))
      << "the core logged no visited name or address:\n"
      << log;

  // The values a report must never carry, planted as they leak in practice.
  const QString key = QStringLiteral("LabKey7fQ2xZ9pW");
  const QString subscriptionUrl = QStringLiteral("https://catalog.lab.example/app/") + key;
  const QString deviceId = QStringLiteral("d3v1ce-1d-5eb2f0a4c9");
  const QString secret = QString::fromStdString(session.secret());
  QStringList lines = QString::fromStdString(log).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  const qsizetype realLines = lines.size();
  ASSERT_GT(realLines, 5);
  lines << QStringLiteral("ERROR fetch ") + subscriptionUrl + QStringLiteral(" failed")
        << QStringLiteral("INFO hwid=") + deviceId.toUpper() + QStringLiteral(" key=") + key
        << QStringLiteral("DEBUG clash-api: Authorization: Bearer ") + secret
        << QStringLiteral("DEBUG secret ") + secret + QStringLiteral(" device ") + deviceId;

  const nlohmann::ordered_json profile =
      nlohmann::ordered_json::parse(labProfileText(session.secret(), session.root()));
  const karvo::ReportScrubber scrubber(
      karvo::reportKeepHosts(karvo::exitProbeHosts(), profile, subscriptionUrl), {secret, deviceId},
      karvo::reportSubId(subscriptionUrl));
  const QStringList scrubbed = scrubber.scrubEngineLines(lines);
  const QString all = scrubbed.join(QLatin1Char('\n'));

  ASSERT_EQ(scrubbed.size(), lines.size());
  for (const QString& gone : {key, deviceId, deviceId.toUpper(), secret,
                              QString::fromLatin1(kTargetAddress.data(), kTargetAddress.size()),
                              QString::fromLatin1(kClientAddress.data(), kClientAddress.size()),
                              QString::fromLatin1(kRouterAddress6.data(), kRouterAddress6.size()),
                              QString::fromStdString(sites[0]), QString::fromStdString(sites[1]),
                              QStringLiteral("visited.example"), QStringLiteral("private-site")}) {
    EXPECT_FALSE(all.contains(gone, Qt::CaseInsensitive)) << gone.toStdString() << " survived in:\n"
                                                          << all.toStdString();
  }
  // Still useful: the exit the core reports as its gateway (a server of the profile, kept; the
  // IPv6 router beside it in the list belongs to the user's network and goes), the control API on
  // loopback, the private TUN peer, the exits' tags, and every line's level.
  const QString exitA = QString::fromLatin1(kExits[0].address.data(), kExits[0].address.size());
  const QRegularExpression gateway(QStringLiteral("gateway \\[?") +
                                   QRegularExpression::escape(exitA) + QStringLiteral("\\b"));
  EXPECT_TRUE(all.contains(gateway)) << all.toStdString();
  EXPECT_TRUE(all.contains(QStringLiteral("127.0.0.1:9090"))) << all.toStdString();
  EXPECT_TRUE(all.contains(QStringLiteral("inbound connection from 172.19."))) << all.toStdString();
  EXPECT_TRUE(
      all.contains(QStringLiteral("outbound/vless[lab-a]: outbound connection to <host>:80")))
      << all.toStdString();
  EXPECT_TRUE(all.contains(QStringLiteral("outbound/vless[lab-b]"))) << all.toStdString();
  EXPECT_TRUE(all.contains(QStringLiteral("<host>"))) << all.toStdString();
  for (qsizetype i = 0; i < realLines; ++i) {
    for (const char* level : {"DEBUG", "INFO", "WARN", "ERROR"}) {
      if (lines[i].contains(QLatin1String(level))) {
        EXPECT_TRUE(scrubbed[i].contains(QLatin1String(level))) << scrubbed[i].toStdString();
      }
    }
  }
}

}  // namespace
}  // namespace netlab
