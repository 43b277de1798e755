// Manifests around a sing-box template, for the profile builder's tests.
#pragma once

#include "manifest/app_manifest.h"

namespace karvo::testing {

// Starts from a fixed minimal manifest, swaps the template in for its empty profile.singbox and
// hands the result to AppManifest::fromJson. The template is not examined here, so tests can pass
// a malformed one and see how the profile builder answers.
inline AppManifest manifestWith(const Json& singbox) {
  Json m = Json::parse(R"({
    "schema": 1,
    "subscription": {"name": "t", "status": "active", "up": 0, "down": 0, "total": 0,
                     "expiresAt": 0, "resetAt": 0},
    "locations": [],
    "profile": {"singboxVersion": "1.13.0", "singbox": {}},
    "links": [],
    "speedTest": {"url": "https://example.test/s", "maxBytes": 1},
    "app": {"minVersion": "1.0.0", "updateUrl": "https://example.test/u"}
  })");
  // The assignment replaces the whole placeholder object, so a key the template lacks stays absent
  // from the profile. The cases with no outbounds or no route depend on that.
  m["profile"]["singbox"] = singbox;
  return AppManifest::fromJson(m);
}

// A realistic catalog template: proxies of every admitted proxy type, an urltest group, the
// "karvo" selector, rules, and sections the builder must ignore.
inline Json realisticTemplate() {
  // Tests reach into this template by position: outbounds 2, 3, 4 and 5 are de-1, nl-1, fi-1 and
  // ss-1, and the expected total of 11 is these ten plus the karvo-direct outbound the builder
  // appends. The servers mix IPv4 literals, a host name and an IPv6 literal for the NAT64 test,
  // while domain_resolver, certificate_path, bind_interface and routing_mark are there to be
  // stripped. The first rule has a domain and no port, which makes the builder sniff TCP on 80 and
  // 443 as well as 53.
  return Json::parse(R"({
    "log": {"level": "debug", "output": "/tmp/x.log"},
    "dns": {"servers": [{"type": "local", "tag": "local"}]},
    "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "0.0.0.0", "listen_port": 1080}],
    "experimental": {"cache_file": {"enabled": true, "path": "cache.db"}},
    "outbounds": [
      {"type": "selector", "tag": "karvo", "outbounds": ["auto", "de-1", "nl-1"], "default": "auto"},
      {"type": "urltest", "tag": "auto", "outbounds": ["de-1", "nl-1", "fi-1"],
       "url": "https://www.gstatic.com/generate_204", "interval": "3m"},
      {"type": "vless", "tag": "de-1", "server": "203.0.113.5", "server_port": 443,
       "uuid": "11111111-2222-3333-4444-555555555555", "flow": "xtls-rprx-vision",
       "domain_resolver": "local",
       "tls": {"enabled": true, "server_name": "de.example.test",
               "certificate_path": "/etc/ssl/evil.pem",
               "utls": {"enabled": true, "fingerprint": "chrome"},
               "reality": {"enabled": true,
                           "public_key": "V1T75Cx5KaHC13SJIBNc4PeWvFemP59KnOX6h9LlDkI",
                           "short_id": "ab"}}},
      {"type": "trojan", "tag": "nl-1", "server": "nl.example.test", "server_port": 443,
       "password": "secret", "bind_interface": "eth0",
       "tls": {"enabled": true, "server_name": "nl.example.test"}},
      {"type": "hysteria2", "tag": "fi-1", "server": "2001:db8::7", "server_port": 8443,
       "password": "p", "tls": {"enabled": true, "alpn": ["h3"]}},
      {"type": "shadowsocks", "tag": "ss-1", "server": "198.51.100.20", "server_port": 8388,
       "method": "2022-blake3-aes-128-gcm", "password": "kFr9vnXPz/y4m/Ln12G9fP==",
       "routing_mark": 255},
      {"type": "vmess", "tag": "vm-1", "server": "198.51.100.21", "server_port": 443,
       "uuid": "11111111-2222-3333-4444-555555555555", "security": "auto"},
      {"type": "tuic", "tag": "tu-1", "server": "198.51.100.22", "server_port": 443,
       "uuid": "11111111-2222-3333-4444-555555555555", "password": "p",
       "tls": {"enabled": true, "server_name": "tu.example.test"}},
      {"type": "direct", "tag": "direct"},
      {"type": "block", "tag": "block"}
    ],
    "route": {
      "final": "karvo",
      "auto_detect_interface": false,
      "rule_set": [{"type": "remote", "tag": "geo", "url": "https://example.test/geo.srs"}],
      "rules": [
        {"domain_suffix": [".ru"], "outbound": "de-1", "action": "route"},
        {"ip_cidr": ["198.18.0.0/15"], "network": ["udp"], "outbound": "auto"}
      ]
    }
  })");
}

}  // namespace karvo::testing
