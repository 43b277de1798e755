#!/bin/bash
# The part of packaging/test-install that runs inside a booted Debian 12 container
# (systemd-nspawn -b, its own network namespace): the packages were installed before the boot, so
# systemd started the daemon as the package enabled it. Checks the service under its sandbox: it
# is active and rated at most 4.0 by systemd-analyze security, it starts a real core with a TUN
# device, routes and its nftables block, it is restarted after kill -9, an upgrade restarts it,
# and a purge leaves nothing of ours. /karvo-test holds the upgrade packages and the preload
# library; prints each check and "N passed, M failed".
set -uo pipefail
export LC_ALL=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
cd /karvo-test
passes=0 failures=0
pass() { echo "  ok    [booted] $*"; passes=$((passes + 1)); }
fail() { echo "  FAIL  [booted] $*"; failures=$((failures + 1)); }
check() { # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@" >/dev/null 2>&1; then pass "$what"; else fail "$what"; fi
}
wait_for() { # SECONDS COMMAND...
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

unit=$(sed -n "s/^unit='\(.*\)'$/\1/p" /var/lib/dpkg/info/ostrel-helper.postinst)
group=$(sed -n "s/^group='\(.*\)'$/\1/p" /var/lib/dpkg/info/ostrel-helper.postinst)
main_pid() { systemctl show -p MainPID --value "$unit"; }
as_tester() { setpriv --reuid=tester --regid=tester --init-groups env HOME=/home/tester "$@"; }
request_as_app() { # REQUEST: sent by the installed KARVO (the client check admits only it)
  as_tester env LD_PRELOAD=/usr/local/lib/helper-request.so KARVO_TEST_REQUEST="$1" \
    /opt/karvo/bin/KARVO 2>&1 || true
}

wait_for 60 sh -c 'systemctl is-system-running | grep -Eq "running|degraded"' || true
check "systemd started $unit at boot" wait_for 20 systemctl is-active "$unit"
check "the socket is there" wait_for 10 test -S /run/ostrel-helper.sock
exposure=$(systemd-analyze security "$unit" 2>/dev/null |
  sed -n 's/^→ Overall exposure level for .*: \([0-9.]*\).*/\1/p')
check "systemd-analyze security rates the running unit ${exposure:-?} (at most 4.0)" \
  awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 4.0) }'
check "the folders come from tmpfiles.d" test "$(stat -c '%a %U' /var/lib/ostrel)" = "700 root"

useradd --create-home --shell /bin/bash tester
adduser --quiet tester "$group"
if as_tester karvoctl status >status.txt 2>&1; then
  pass "karvoctl status answers under the sandbox: $(tr '\n' ' ' <status.txt)"
else
  fail "karvoctl status: $(cat status.txt)"
fi

# A real core under the sandbox: a TUN inbound with its routes and the daemon's block.
cp helper-request.so /usr/local/lib/helper-request.so
printf '%s' '{"log":{"level":"warn"},"inbounds":[{"type":"tun","tag":"tun-in","interface_name":"karvo-test0","address":["172.19.0.1/30"],"auto_route":true,"strict_route":true}],"outbounds":[{"type":"direct","tag":"direct"}],"route":{"final":"direct"}}' \
  >/home/tester/tunnel.json
chown tester:tester /home/tester/tunnel.json
answer=$(request_as_app '{"op":"start","config_path":"/home/tester/tunnel.json","selected":"auto"}')
check "the app's start is admitted: $answer" grep -q '"ok":true' <<<"$answer"
check "the core made its TUN device" wait_for 15 ip link show dev karvo-test0
check "the core set up its routing rules" sh -c 'ip rule | grep -qv -e "from all lookup main" -e "from all lookup local" -e "from all lookup default"'
core=$(as_tester karvoctl status --json | sed -n 's/.*"pid":\([0-9]*\).*/\1/p')
check "karvoctl status shows the core running (pid ${core:-none})" test -n "$core" -a "${core:-0}" != 0
check "the core runs in its own control group below the service's" \
  grep -q "/$unit/ostrel-core" "/proc/${core:-0}/cgroup"
check "the daemon's nftables block is set" nft list table inet ostrel
if [ -n "$core" ] && [ "$core" != 0 ]; then
  grep -E '^(CapBnd|NoNewPrivs|Seccomp):' "/proc/$core/status" | sed 's/^/          core /'
fi
answer=$(request_as_app '{"op":"stop"}')
check "the stop is admitted: $answer" grep -q '"ok":true' <<<"$answer"
check "the TUN device is gone after the stop" wait_for 10 sh -c '! ip link show dev karvo-test0'
check "the block is gone after the user's stop" sh -c '! nft list table inet ostrel'

before=$(main_pid)
kill -9 "$before"
check "after kill -9 systemd starts the daemon again within 5 s" \
  wait_for 5 sh -c "systemctl is-active -q '$unit' && [ \"\$(systemctl show -p MainPID --value '$unit')\" != '$before' ] && test -S /run/ostrel-helper.sock"
if as_tester karvoctl status >status.txt 2>&1; then pass "karvoctl status answers after the restart"; else
  fail "karvoctl status after the restart: $(cat status.txt)"
fi

before=$(main_pid)
if dpkg -i upgrade/ostrel-helper_*.deb upgrade/karvo_*.deb >upgrade.log 2>&1; then
  pass "dpkg -i of the upgrade"
else
  fail "dpkg -i of the upgrade: $(tail -5 upgrade.log)"
fi
check "the upgrade restarted the daemon" \
  wait_for 10 sh -c "systemctl is-active -q '$unit' && [ \"\$(systemctl show -p MainPID --value '$unit')\" != '$before' ]"

apt-get purge -y -qq karvo ostrel-helper >purge.log 2>&1 || fail "apt-get purge: $(tail -5 purge.log)"
check "the unit is gone after the purge" sh -c "! systemctl cat '$unit'"
check "no daemon runs after the purge" sh -c '! pgrep -f /usr/libexec/ostrel/'
check "/opt, the base system's, stays" test -d /opt
left=$(find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /home -o -path /root \
  -o -path /karvo-test -o -path /var/cache/apt -o -path /var/log/journal \) -prune -o \
  \( -iname '*karvo*' -o -iname '*ostrel*' \) -print | grep -v '^/usr/local/lib/helper-request.so$' | sort)
check "nothing of ours is left after the purge${left:+: $left}" test -z "$left"

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
