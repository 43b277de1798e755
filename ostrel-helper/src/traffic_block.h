// The block: while the user wants the tunnel, nothing leaves on any interface but the tunnel's
// own, except the core's own sockets (by control group), loopback, the link's DHCP and neighbour
// discovery, and the directly connected networks (DNS excepted: names are asked only through the
// tunnel). It is an nftables table of the daemon's own ("inet ostrel", with "arp ostrel" for the
// tunnel's address), set up before the core starts and kept through the core's death, a restart
// of the tunnel and a restart of the daemon (a record under the run folder says it is wanted; a
// reboot clears both), and taken down only by the user's stop, a start without it, or the
// package's removal (which deletes the record before stopping the daemon).
//
// Every rule comes from this file's code; the only values taken from the admitted configuration
// are the tunnel's interface name (checked against a strict alphabet) and its own addresses
// (parsed and written back by inet_ntop).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core_cgroup.h"
#include "error.h"

namespace ostrel {

// What the block needs to know of the tunnel, from the admitted configuration.
struct TunnelSide {
  // The TUN inbounds' interface names; "tun*" for an inbound that leaves the name to the core
  // (which then names it tun0, tun1, ...).
  std::vector<std::string> interfaces;
  // The tunnel's own host addresses, as text (no prefix length).
  std::vector<std::string> addresses;
};

// The tunnel side of an admitted configuration. Fails on a name that cannot be an interface
// name or that the core would not take as the only one (two members naming it under case
// folding).
Result<TunnelSide> tunnelSideOf(std::string_view config);

// A network: an address of either family and its prefix length.
struct NetPrefix {
  int family = 0;  // AF_INET or AF_INET6
  std::array<uint8_t, 16> bytes{};
  int bits = 0;
  [[nodiscard]] std::string text() const;
  [[nodiscard]] bool contains(const NetPrefix& other) const;
};

// The networks of the machine's interfaces other than loopback and `tunnelNames` (a name ending
// in "*" stands for every name that begins with the rest), host bits cleared; IPv6 link-local
// ones left out (the block lets fe80::/10 through as a whole).
std::vector<NetPrefix> connectedNetworks(const std::vector<std::string>& tunnelNames);

// `networks` without those that lie inside another (nftables refuses overlapping elements).
std::vector<NetPrefix> outermost(std::vector<NetPrefix> networks);

struct BlockPlan {
  TunnelSide tunnel;
  CoreCgroup core;
  std::vector<NetPrefix> lan;  // the directly connected networks
};

// The script that replaces the daemon's tables with the block, in one transaction.
std::string blockScript(const BlockPlan& plan);
// The script that removes the daemon's tables (if there are any).
std::string unblockScript();

class TrafficBlock {
 public:
  struct Options {
    std::string recordPath;  // the record of the wanted block, under the run folder
    std::string cgroupName;  // the core's control group (core_cgroup.h)
    // False only for a test daemon outside a named network namespace (the network lab's): it must
    // never block the developer's machine. hold() then does nothing and says so once in the log.
    bool enabled = true;
  };
  explicit TrafficBlock(Options options);
  TrafficBlock(const TrafficBlock&) = delete;
  TrafficBlock& operator=(const TrafficBlock&) = delete;

  // Sets up (or renews) the block for `tunnel` and records it. Fails, leaving the previous state
  // of the tables as it was, when the group or the tables cannot be made.
  MaybeError hold(const TunnelSide& tunnel);
  // Takes the block down and removes the record; nothing to do when there is none.
  MaybeError release();
  [[nodiscard]] bool holding() const;
  // The group the next core is to join ("" when the block is not in use).
  [[nodiscard]] std::string coreProcsFile() const;

  // At the daemon's start: a recorded block is set up again (the tables may have gone with a
  // flush or a restart of the firewall meanwhile). Returns what was done, for the log.
  [[nodiscard]] std::string restore();
  // At the daemon's end: without a record (the package's removal deleted it) the block goes;
  // with one it stays for the next daemon.
  void leave();

 private:
  MaybeError _install(const TunnelSide& tunnel);

  const Options options_;
  mutable std::mutex mu_;
  bool holding_ = false;
  bool toldDisabled_ = false;
  std::string procsFile_;
  // What is in place while holding_: the script last loaded and the group's folder it named.
  std::string script_;
  uint64_t groupId_ = 0;
};

}  // namespace ostrel
