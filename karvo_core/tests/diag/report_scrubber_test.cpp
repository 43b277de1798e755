// The report scrubber: secrets (also percent-encoded and broken over lines), embedded JSON,
// identifiers, secret fields and home folders in every text; the address and host-name rules with
// the keep rule in the core's lines.
#include "diag/report_scrubber.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace karvo {
namespace {

// Has the form of a UUID but is passed as a secret, so it must become <redacted>, while an
// unlisted UUID becomes <uuid>.
constexpr const char* kDeviceId = "3f2b8c1e-9a4d-4e7f-b1c2-5d6e7f8a9b0c";
constexpr const char* kSecret = "Zq8sK2mX9pLr4TvW7yBn3cHd6fJg1aEu";

// The inputs are awkward on purpose. The keep host has capitals and a final dot, yet must match
// keep.example.net in a line; the empty secret must be skipped, since an empty pattern matches at
// every position.
ReportScrubber scrubber() {
  return ReportScrubber({QStringLiteral("Keep.Example.NET."), QStringLiteral("198.51.100.7"),
                         QStringLiteral("2001:db8::7")},
                        {QString::fromLatin1(kSecret), QString(), QString::fromLatin1(kDeviceId)},
                        QStringLiteral("subKey12345"));
}

struct Case {
  // Becomes the GoogleTest name through the generator at the end of each table, so it must be
  // unique in its table and made of letters and digits.
  const char* name;
  const char* in;
  const char* out;
};

class Scrub : public ::testing::TestWithParam<Case> {};

// Compares the whole text, so a rule that removes too much fails just as one that removes too
// little.
TEST_P(Scrub, Text) {
  EXPECT_EQ(scrubber().scrub(QString::fromUtf8(GetParam().in)).toStdString(), GetParam().out);
}

// Rows come in pairs that mark where a rule ends. A brace opens JSON if a quoted key and a colon
// follow, even when it is not closed (then the rest of the text goes), while {1, 2} stays. One
// line break inside a secret is bridged, two are not. A home folder loses its user name, but /home
// inside a web URL or below /srv stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, Scrub,
    ::testing::Values(
        Case{"subId", "fetch /app/subKey12345 failed", "fetch /app/<subId> failed"},
        Case{"secret", "secret is Zq8sK2mX9pLr4TvW7yBn3cHd6fJg1aEu.", "secret is <redacted>."},
        Case{"deviceIdUpper", "hwid 3F2B8C1E-9A4D-4E7F-B1C2-5D6E7F8A9B0C here",
             "hwid <redacted> here"},
        Case{"otherUuid", "id 123e4567-e89b-12d3-a456-426614174000 ok", "id <uuid> ok"},
        Case{"json", R"(got {"a": {"b": 1}} then {x} end)", "got <json> then {x} end"},
        Case{"jsonBraceInString", R"(x {"k": "}"} y)", "x <json> y"},
        Case{"jsonEscapedQuote", R"(x {"k": "a\"}"} y)", "x <json> y"},
        Case{"unclosed", R"(a {b "c": 1 and more)", "a <json>"},
        Case{"braceWithoutKey", "set {1, 2} and {\"open", "set {1, 2} and {\"open"},
        Case{"authorization", "Authorization: Bearer abc.def", "Authorization: <redacted>"},
        Case{"fields", "password=hunter2 token : t0k X-HWID:abc",
             "password=<redacted> token : <redacted> X-HWID:<redacted>"},
        Case{"bearer", "sent bearer eyJhbGciOi.x", "sent Bearer <redacted>"},
        // Every character percent-encoded, as an over-eager encoder writes it.
        Case{"secretEncoded",
             "q=%5A%71%38%73%4B%32%6D%58%39%70%4C%72%34%54%76%57%37%79%42%6E%33%63%48%64%36%66%4A"
             "%67%31%61%45%75&x=1",
             "q=<redacted>&x=1"},
        Case{"subIdPartlyEncoded", "GET /app/sub%4bey12%3345", "GET /app/<subId>"},
        Case{"fieldEncoded", "next=%2Fcb%3Ftoken%3DabcDEF123&y=2",
             "next=%2Fcb%3Ftoken%3D<redacted>"},
        Case{"secretWrapped", "key Zq8sK2mX9pLr4Tv\nW7yBn3cHd6fJg1aEu and subKey\r\n12345 end",
             "key <redacted> and <subId> end"},
        Case{"secretTwoBreaksApart", "Zq8sK2mX9pLr4Tv\n\nW7yBn3cHd6fJg1aEu",
             "Zq8sK2mX9pLr4Tv\n\nW7yBn3cHd6fJg1aEu"},
        Case{"home", "open /home/alice/.config/karvo/user.json: denied",
             "open /home/<user>/.config/karvo/user.json: denied"},
        Case{"homeForms", "file:///home/bob.smith/x '/var/home/carol' ~dave/notes (/home/eve)",
             "file:///home/<user>/x '/var/home/<user>' ~<user>/notes (/home/<user>)"},
        Case{"homeKept", "/root/.config ~/notes https://example.org/home/news /srv/home/x /home/",
             "/root/.config ~/notes https://example.org/home/news /srv/home/x /home/"}),
    [](const auto& info) { return std::string(info.param.name); });

class EngineLine : public ::testing::TestWithParam<Case> {};

TEST_P(EngineLine, Line) {
  EXPECT_EQ(scrubber().scrubEngineLine(QString::fromUtf8(GetParam().in)).toStdString(),
            GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineLine,
    ::testing::Values(
        Case{"kept", "from 10.1.2.3 127.0.0.1 fe80::1 192.168.1.1 172.20.0.1 0.0.0.0",
             "from 10.1.2.3 127.0.0.1 fe80::1 192.168.1.1 172.20.0.1 0.0.0.0"},
        Case{"publicV4", "outbound connection to 203.0.113.5:443",
             "outbound connection to <host>:443"},
        Case{"v4EndOfSentence", "dial to 203.0.113.5. Retry", "dial to <host>. Retry"},
        Case{"notAnAddress", "version 1.2.3.4.5", "version 1.2.3.4.5"},
        Case{"keptHosts", "to keep.example.net:443 and KEEP.EXAMPLE.NET. and 198.51.100.7",
             "to keep.example.net:443 and KEEP.EXAMPLE.NET. and 198.51.100.7"},
        Case{"hosts", "dns: exchange www.visited-site.org. and api.shop.co.uk:443",
             "dns: exchange <host>. and <host>:443"},
        Case{"bracketedV6", "to [2a00:1450:4001:82a::200e]:443 ok", "to [<host>]:443 ok"},
        Case{"plainV6", "resolved 2a00:1450:4001:82a::200e and ::1 and fd00::5 and 2001:db8::7",
             "resolved <host> and ::1 and fd00::5 and 2001:db8::7"},
        Case{"mappedPublic", "peer ::ffff:203.0.113.5 closed", "peer <host> closed"},
        Case{"mappedBracketed", "peer [::ffff:203.0.113.5]:80", "peer [<host>]:80"},
        Case{"mappedPrivate", "peer ::ffff:10.0.0.2 closed", "peer ::ffff:10.0.0.2 closed"},
        Case{"v6EndOfSentence", "to 2a00:1450::1.", "to <host>."},
        Case{"scrubFirst", "token=abc to 8.8.8.8", "token=<redacted> to <host>"},
        Case{"underscoreLabels",
             "dns: exchange _srv._tcp.visited-srv.org. SRV to my_host.visited-us.org:443",
             "dns: exchange <host>. SRV to <host>:443"},
        Case{"aceName", "to xn--e1afmkfd.xn--p1ai:443 and www.XN--80AK6AA92E.com.",
             "to <host>:443 and <host>."},
        Case{"unicodeNames", "sniffed пример.рф, münchen.de. and 例え.テスト:80",
             "sniffed <host>, <host>. and <host>:80"},
        Case{"numberAddress",
             "dial tcp 3405803786:443: i/o timeout; to 0xCB00710A:80; lookup 3405803786: no such "
             "host; GET http://0xcb00710a/x",
             "dial tcp <host>:443: i/o timeout; to <host>:80; lookup <host>: no such host; GET "
             "http://<host>/x"},
        // 192.168.1.1, 127.0.0.1 and the keep host 198.51.100.7 written as numbers.
        Case{"numberAddressKept", "dial tcp 3232235777:443 0x7F000001:9090 3325256711:53",
             "dial tcp 3232235777:443 0x7F000001:9090 3325256711:53"},
        Case{"numbersStay",
             "[3405803786 12ms] sent 3405803786 bytes in 12345678 ms at 10:01:02, ttl 0xCB00710A, "
             "v3405803786:1, 1.5:3405803786:1, 99999999999:443, 12345:443",
             "[3405803786 12ms] sent 3405803786 bytes in 12345678 ms at 10:01:02, ttl 0xCB00710A, "
             "v3405803786:1, 1.5:3405803786:1, 99999999999:443, 12345:443"}),
    [](const auto& info) { return std::string(info.param.name); });

// Values with characters that URLs encode, as a base64 key or subscription id has them.
TEST(ReportScrubber, EncodedValues) {
  // The values hold +, /, = and a space. The rows cover hex digits in either case, + standing for
  // the space, a mix of plain and encoded characters, and double encoding, where + becomes %2B and
  // then %252B.
  const ReportScrubber s({}, {QStringLiteral("k+y/Q=9z Xw")}, QStringLiteral("s+b/Id="));
  for (const auto& [in, out] : std::vector<std::pair<const char*, const char*>>{
           {"u=https%3A%2F%2Fsub.example%2Fapp%2Fs%2Bb%2FId%3D&n=1",
            "u=https%3A%2F%2Fsub.example%2Fapp%2F<subId>&n=1"},
           {"k%2by%2fQ%3d9z+Xw", "<redacted>"},
           {"k%252By%252FQ%253D9z%2520Xw.", "<redacted>."},
           {"k+y/Q=9z%20Xw s%2Bb/Id=", "<redacted> <subId>"}}) {
    EXPECT_EQ(s.scrub(QString::fromLatin1(in)).toStdString(), out) << in;
  }
}

// A value that the writer broke over consecutive entries: each part goes, whatever the length
// of the parts; entries that only look like a part stay.
TEST(ReportScrubber, ValueBrokenOverConsecutiveLines) {
  // Entries 0 to 2 join to the 32-character secret as 14 + 12 + 6, so the middle entry is nothing
  // but secret. The id is split after its first letter, so even a one-character part must go. The
  // last secret has "then" between its halves and is therefore not consecutive.
  const ReportScrubber s({}, {QString::fromLatin1(kSecret)}, QStringLiteral("subKey12345"));
  const QStringList lines{QStringLiteral("auth Zq8sK2mX9pLr4T"), QStringLiteral("vW7yBn3cHd6f"),
                          QStringLiteral("Jg1aEu to 8.8.8.8"), QStringLiteral("get /app/s"),
                          QStringLiteral("ubKey12345 ok"), QStringLiteral("Zq8sK2mX9p"),
                          QStringLiteral("then"), QStringLiteral("Lr4TvW7yBn3cHd6fJg1aEu")};
  // The list keeps its length and order: each entry that held a part gets its own marker, and text
  // beside the part, such as "auth" or "ok", stays.
  const QStringList texts{"auth <redacted>", "<redacted>",      "<redacted> to 8.8.8.8",
                          "get /app/<subId>", "<subId> ok",     "Zq8sK2mX9p",
                          "then",             "Lr4TvW7yBn3cHd6fJg1aEu"};
  EXPECT_EQ(s.scrubTexts(lines), texts);
  // The engine variant differs in entry 2 alone, where the address rule also takes 8.8.8.8.
  QStringList engine = texts;
  engine[2] = QStringLiteral("<redacted> to <host>");
  EXPECT_EQ(s.scrubEngineLines(lines), engine);
  // An empty list stays empty, and a null entry still counts as one entry.
  EXPECT_EQ(s.scrubTexts({}), QStringList());
  EXPECT_EQ(s.scrubEngineLines({QString()}), QStringList{QString()});
}

// Invalid UTF-16 (a comment can carry it) would make the pattern engine refuse the whole text.
TEST(ReportScrubber, LoneSurrogateStopsNoRule) {
  // 0xD800 is half of a surrogate pair. It must come out as U+FFFD with both the token and the
  // address still replaced, which shows that the text was repaired and not passed through
  // unscrubbed.
  const QString text = QStringLiteral("token=abc to 8.8.8.8 ") + QChar(0xD800);
  EXPECT_EQ(scrubber().scrubEngineLine(text), QStringLiteral("token=<redacted> to <host> \uFFFD"));
}

TEST(ReportScrubber, LongerSecretGoesFirstWhenOneContainsTheOther) {
  const QString shortSecret = QStringLiteral("abcdef123456");
  const QString longSecret = QStringLiteral("xx-abcdef123456-yy");
  // The short secret is listed first on purpose. Replacing in list order would turn the long one
  // into xx-<redacted>-yy and leave its ends readable.
  const ReportScrubber s({}, {shortSecret, longSecret}, std::nullopt);
  EXPECT_EQ(s.scrub(QStringLiteral("a xx-abcdef123456-yy b abcdef123456")).toStdString(),
            "a <redacted> b <redacted>");
}

TEST(ReportScrubber, EmptySubIdIsNone) {
  // An empty id is a set optional, unlike std::nullopt, so it needs its own check: searching for
  // an empty string would put markers all through the text.
  const ReportScrubber s({}, {}, QString());
  EXPECT_EQ(s.scrub(QStringLiteral("plain")).toStdString(), "plain");
}

TEST(ReportScrubber, KeepRule) {
  // The name is stored with a final dot and asked for below without it and in other case; both
  // differences must be ignored.
  const ReportScrubber s({QStringLiteral("exit.example.com.")}, {}, std::nullopt);
  for (const char* kept : {"127.9.9.9", "::1", "169.254.3.4", "fe80::1", "febf::1", "10.0.0.1",
                           "172.31.255.255", "192.168.0.1", "fc00::1", "fdff::1", "0.0.0.0",
                           "::", "EXIT.example.com", "::ffff:192.168.1.1"}) {
    EXPECT_TRUE(s.keep(QString::fromLatin1(kept))) << kept;
  }
  for (const char* dropped : {"8.8.8.8", "172.32.0.1", "172.15.0.1", "fec0::1", "2001:db8::1",
                              "::ffff:8.8.8.8", "other.example.com", "not an address"}) {
    EXPECT_FALSE(s.keep(QString::fromLatin1(dropped))) << dropped;
  }
}

TEST(ReportKeepHosts, TakesTheOutboundsServersAndTheSubscriptionHost) {
  // Besides two full servers, the profile has entries that must be passed over without an error:
  // an outbound without a server, a string in place of an object, an empty server and a numeric
  // server_name.
  const auto profile = nlohmann::ordered_json::parse(R"({"outbounds": [
      {"type": "vless", "server": "nl1.exits.example", "tls": {"server_name": "cdn.example"}},
      {"type": "direct"}, "not an object", {"server": "", "tls": {"server_name": 5}},
      {"server": "203.0.113.9"}]})");
  // Of the subscription URL, the host alone may enter the set; the port and above all the path,
  // which carries the key, must stay out.
  const std::set<QString> hosts = reportKeepHosts(
      {"catalog.example"}, profile, QStringLiteral("https://sub.example:8443/app/key12345"));
  const std::set<QString> expected{"catalog.example",   "1.1.1.1",     "sub.example",
                                   "nl1.exits.example", "cdn.example", "203.0.113.9"};
  EXPECT_EQ(hosts, expected);
  EXPECT_EQ(reportKeepHosts({}, nullptr, QString()), std::set<QString>{"1.1.1.1"});
}

}  // namespace
}  // namespace karvo
