#!/bin/bash
# The part of packaging/test-install that runs inside the throwaway Debian 12 root (chrooted, in
# its own mount and PID namespaces, so every process started here dies with the test). Installs
# the two packages, checks the installed system, removes and purges them and checks that nothing
# of ours is left. /karvo-test holds the packages, the preload library and the results.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 HOME=/root
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
cd /karvo-test

# The checks made outside the root (lintian) count in the same total.
read -r passes failures <host-counts || { passes=0 failures=0; }
step() { echo "test-install: [${SECONDS} s inside] $*"; }
pass() { echo "  ok    $*"; passes=$((passes + 1)); }
fail() { echo "  FAIL  $*"; failures=$((failures + 1)); }
check() { # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@" >/dev/null 2>&1; then pass "$what"; else fail "$what"; fi
}
# Waits up to SECONDS for COMMAND to succeed.
wait_for() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}
# Processes whose executable is one of ours, as "pid exe" lines.
our_processes() {
  local p exe
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    case "$exe" in /opt/karvo/* | /usr/libexec/ostrel/* | /var/lib/ostrel/* | /usr/bin/karvoctl* | /usr/local/lib/karvo-copy/*)
      echo "${p#/proc/} $exe" ;;
    esac
  done
}
# Every path whose name holds karvo or ostrel, outside the user's data and this test's folder.
our_files() {
  find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /home -o -path /root \
    -o -path /karvo-test -o -path /var/cache/apt \) -prune -o \
    \( -iname '*karvo*' -o -iname '*ostrel*' \) -print | sort
}

daemon=/usr/libexec/ostrel/ostrel-helper
socket=/run/ostrel-helper.sock
daemon_pid=""
# The daemon runs in a network namespace of the test's own (kept by a file, so that every daemon
# of the test finds the same one): its block of traffic outside the tunnel is a table in that
# namespace, never in the host's.
netns=/run/karvo-test-net
start_daemon() { # LOG
  nsenter --net="$netns" "$daemon" 2>"$1" &
  daemon_pid=$!
  wait_for 15 test -S "$socket"
}
stop_daemon() {
  [ -n "$daemon_pid" ] || return 0
  kill -TERM "$daemon_pid" 2>/dev/null || true
  wait "$daemon_pid" 2>/dev/null || true
  daemon_pid=""
}

step "apt-get install of the two packages on a clean Debian 12 root"
apt-get update -qq
if apt-get install -y -qq --no-install-recommends ./ostrel-helper_*.deb ./karvo_*.deb \
  >install.log 2>&1; then
  pass "apt-get install ./ostrel-helper_*.deb ./karvo_*.deb"
else
  fail "apt-get install (see install.log)"
  tail -30 install.log
  exit 1
fi
# What the test itself needs; xdg-utils is only recommended by the app package.
apt-get install -y -qq --no-install-recommends xvfb xauth xdg-utils desktop-file-utils nftables \
  >tools.log 2>&1 || { fail "installing the test tools (see tools.log)"; exit 1; }

unit=$(sed -n "s/^unit='\(.*\)'$/\1/p" /var/lib/dpkg/info/ostrel-helper.postinst)
group=$(sed -n "s/^group='\(.*\)'$/\1/p" /var/lib/dpkg/info/ostrel-helper.postinst)
step "installed files (unit $unit, socket group $group)"
check "the unit is installed" test -f "/lib/systemd/system/$unit"
check "the unit is enabled" test -f "/var/lib/systemd/deb-systemd-helper-enabled/$unit.dsh-also"
check "the unit is linked into multi-user.target" \
  test -L "/etc/systemd/system/multi-user.target.wants/$unit"
check "the socket group exists" getent group "$group"
check "the staging folder is root's alone" test "$(stat -c '%a %U' /var/lib/ostrel)" = "700 root"
check "the core and its signature sit beside the daemon" \
  test -x /usr/libexec/ostrel/sing-box -a -f /usr/libexec/ostrel/sing-box.sig
check "the app bundle is in place" test -x /opt/karvo/bin/KARVO -a -f /opt/karvo/bin/app-info.json \
  -a -f /opt/karvo/.signature/manifest.json -a -f /opt/karvo/.signature/manifest.sig
check "app-info.json is root-owned and read-only for others" \
  test "$(stat -c '%a %U' /opt/karvo/bin/app-info.json)" = "644 root"
check "karvoctl is on the PATH" command -v karvoctl
check "the desktop entry passes desktop-file-validate" \
  desktop-file-validate /usr/share/applications/karvo.desktop
check "the icon is in the hicolor theme" test -f /usr/share/icons/hicolor/scalable/apps/karvo.svg \
  -a -f /usr/share/icons/hicolor/256x256/apps/karvo.png
for scheme in karvo ostrel; do
  check "x-scheme-handler/$scheme is registered" \
    grep -q "^x-scheme-handler/$scheme=.*karvo.desktop" /usr/share/applications/mimeinfo.cache
done
# The manifest is one line of JSON written by make-bundle; each file entry carries its SHA-256.
manifest_matches() {
  local entry path sha count=0
  while read -r entry; do
    path=$(sed 's/^"path":"\([^"]*\)".*/\1/' <<<"$entry")
    sha=$(sed 's/.*"sha256":"\([0-9a-f]*\)".*/\1/' <<<"$entry")
    [ "$(sha256sum "/opt/karvo/$path" | cut -d' ' -f1)" = "$sha" ] || return 1
    count=$((count + 1))
  done < <(grep -o '"path":"[^"]*","type":"file","mode":"[0-9]*","size":[0-9]*,"sha256":"[0-9a-f]*"' \
    /opt/karvo/.signature/manifest.json)
  [ "$count" -gt 1 ]
}
check "every file of the bundle matches its signed manifest" manifest_matches
useradd --create-home --groups "$group" --shell /bin/bash tester
as_tester() { setpriv --reuid=tester --regid=tester --init-groups env HOME=/home/tester "$@"; }

step "the daemon, started by hand (no systemd in this root)"
touch "$netns"
unshare --net="$netns" true
# What an earlier daemon left behind; the new one removes it at start-up.
legacy=$(cat legacy-label)
printf '[Service]\nExecStart=/usr/libexec/%s\n' "$legacy" >"/etc/systemd/system/$legacy.service"
printf '#!/bin/sh\n' >"/usr/libexec/$legacy"
chmod 0755 "/usr/libexec/$legacy"
if start_daemon /karvo-test/daemon.log; then pass "the daemon listens on $socket"; else
  fail "the daemon did not open its socket"
  cat /karvo-test/daemon.log
  exit 1
fi
check "the earlier daemon ($legacy) is removed" \
  test ! -e "/etc/systemd/system/$legacy.service" -a ! -e "/usr/libexec/$legacy"
check "the socket is 0660 root:$group" test "$(stat -c '%a %U %G' "$socket")" = "660 root $group"
check "the daemon staged the shipped core after checking its signature" \
  grep -q "using bundled sing-box /usr/libexec/ostrel/sing-box (verified copy /var/lib/ostrel/sing-box-verified)" \
  /karvo-test/daemon.log
check "the staged core is the shipped one" cmp /usr/libexec/ostrel/sing-box /var/lib/ostrel/sing-box-verified
if as_tester karvoctl status >status.txt 2>&1 && grep -q "helper build:" status.txt; then
  pass "karvoctl status answers for a member of $group: $(tr '\n' ' ' <status.txt)"
else
  fail "karvoctl status: $(cat status.txt)"
fi

step "the daemon's client check"
cp helper-request.so /usr/local/lib/helper-request.so
as_tester env LD_PRELOAD=/usr/local/lib/helper-request.so /opt/karvo/bin/KARVO >admitted.txt 2>&1 || true
check "the installed KARVO is admitted: $(cat admitted.txt)" grep -q '"ok":true' admitted.txt
mkdir -p /usr/local/lib/karvo-copy
cp -a /opt/karvo/bin /opt/karvo/lib /usr/local/lib/karvo-copy/
as_tester env LD_PRELOAD=/usr/local/lib/helper-request.so /usr/local/lib/karvo-copy/bin/KARVO \
  >refused.txt 2>&1 || true
check "the same binary copied elsewhere is refused: $(cat refused.txt)" \
  grep -q '"error":"client is not the KARVO app"' refused.txt
rm -rf /usr/local/lib/karvo-copy

step "the installed KARVO under Xvfb"
Xvfb :42 -screen 0 1024x768x24 -nolisten tcp >xvfb.log 2>&1 &
xvfb_pid=$!
wait_for 15 test -S /tmp/.X11-unix/X42 || fail "Xvfb did not start"
chmod 0777 /karvo-test
if as_tester env DISPLAY=:42 timeout 90 /opt/karvo/bin/KARVO --screenshot /karvo-test/screenshot.png \
  >screenshot.log 2>&1 && [ "$(head -c 8 screenshot.png | od -An -tx1 | tr -d ' ')" = 89504e470d0a1a0a ]; then
  pass "KARVO --screenshot drew its window ($(stat -c %s screenshot.png) bytes of PNG)"
else
  fail "KARVO --screenshot: $(tail -5 screenshot.log)"
fi
link='karvo://test-install/link'
as_tester env DISPLAY=:42 xdg-open "$link" >xdg-open.log 2>&1 &
opener_pid=$!
link_opened() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = /opt/karvo/bin/KARVO ] || continue
    tr '\0' ' ' <"$p/cmdline" 2>/dev/null | grep -qF "$link" && { echo "${p#/proc/}"; return 0; }
  done
  return 1
}
if wait_for 30 link_opened; then
  pass "xdg-open $link started the installed KARVO with the link"
  app_pid=$(link_opened)
  kill -TERM "$app_pid" 2>/dev/null || true
  wait_for 10 sh -c "! kill -0 $app_pid" || kill -KILL "$app_pid" 2>/dev/null || true
else
  fail "xdg-open $link did not start KARVO: $(cat xdg-open.log)"
fi
wait "$opener_pid" 2>/dev/null || true

step "a tampered core"
stop_daemon
cp -a /usr/libexec/ostrel/sing-box /karvo-test/sing-box.orig
printf 'x' >>/usr/libexec/ostrel/sing-box
start_daemon /karvo-test/daemon-tampered.log || fail "the daemon did not start with a tampered core"
check "the tampered core is refused: $(grep -o 'signature check failed for [^:]*: .*' daemon-tampered.log | head -1)" \
  grep -q "karvo-helper: bundled sing-box not used: signature check failed for /usr/libexec/ostrel/sing-box: " \
  /karvo-test/daemon-tampered.log
check "the daemon still answers status" as_tester karvoctl status
stop_daemon
cp -a /karvo-test/sing-box.orig /usr/libexec/ostrel/sing-box
start_daemon /karvo-test/daemon-again.log || fail "the daemon did not start again"
check "the restored core is staged again" grep -q "using bundled sing-box" /karvo-test/daemon-again.log

step "the block of traffic outside the tunnel"
block_table() { nsenter --net="$netns" nft list table inet ostrel; }
no_block_table() { ! block_table; }
answered_ok() { grep -q '"ok":true' <<<"$answer"; }
block_said() { as_tester karvoctl status | grep -qx "block: $1"; }
request_as_app() { # REQUEST: sent by the installed KARVO (the client check admits only it)
  as_tester env LD_PRELOAD=/usr/local/lib/helper-request.so KARVO_TEST_REQUEST="$1" \
    /opt/karvo/bin/KARVO 2>&1 || true
}
cp helper-request.so /usr/local/lib/helper-request.so
# A configuration the policy admits; whether its core gets far in an empty namespace does not
# matter: the block is there from the start on, and stays when the core ends.
printf '%s' '{"log":{"level":"warn"},"inbounds":[{"type":"tun","tag":"tun-in","address":["172.19.0.1/30"],"auto_route":true,"strict_route":true}],"outbounds":[{"type":"direct","tag":"direct"}],"route":{"final":"direct"}}' \
  >/home/tester/block.json
chown tester:tester /home/tester/block.json
start_request='{"op":"start","config_path":"/home/tester/block.json","selected":"auto"}'
answer=$(request_as_app "$start_request")
check "a start sets up the block: $answer" answered_ok
check "the block's table is in place" block_table
check "karvoctl status says block: on" block_said on
stop_daemon
start_daemon /karvo-test/daemon-block.log || fail "the daemon did not start again"
check "the block outlives a restart of the daemon" block_table
check "the restarted daemon says so" grep -q "blocking connections outside the tunnel, as before the restart" \
  /karvo-test/daemon-block.log
check "karvoctl status still says block: on" block_said on
answer=$(request_as_app '{"op":"stop"}')
check "the user's stop takes the block down: $answer" no_block_table
check "karvoctl status says block: off" block_said off
answer=$(request_as_app "$start_request")
check "the block is up again for the upgrade: $answer" block_table
# The daemon leaves for its replacement only while no core runs: the app's stop before a restart
# stops the core and keeps the block.
answer=$(request_as_app '{"op":"stop","block":"keep"}')
check "a stop that keeps the block keeps it: $answer" block_table

step "an upgrade while the daemon runs"
apt-get install -y -qq --no-install-recommends ./upgrade/ostrel-helper_*.deb ./upgrade/karvo_*.deb \
  >upgrade.log 2>&1 || fail "apt-get install of the upgrade (see upgrade.log)"
check "the upgrade is installed ($(dpkg-query -W -f='${Version}' ostrel-helper))" \
  test "$(dpkg-query -W -f='${Version}' ostrel-helper)" = "$(cat upgrade/version)"
# The replacement watch looks every 30 seconds; without a core running the daemon leaves with
# status 0 so that the service manager starts the new executable.
if wait_for 75 sh -c "! kill -0 $daemon_pid"; then
  daemon_status=0
  wait "$daemon_pid" || daemon_status=$?
  daemon_pid=""
  check "the replaced daemon left with status 0 ($daemon_status)" test "$daemon_status" -eq 0
  check "the replaced daemon said why" grep -q "ostrel-helper was replaced, exiting for a restart" \
    /karvo-test/daemon-block.log
else
  fail "the daemon did not leave after its executable was replaced"
fi
start_daemon /karvo-test/daemon-upgraded.log || fail "the upgraded daemon did not start"
check "the upgraded daemon answers status" as_tester karvoctl status
check "the block outlives the upgrade" block_table
check "the upgraded daemon says block: on" block_said on

# A reboot clears the run folder and the kernel's tables; the next daemon then blocks nothing.
stop_daemon
cp -a /run/ostrel-helper.block /karvo-test/block-record
rm -f /run/ostrel-helper.block
nsenter --net="$netns" nft delete table inet ostrel
start_daemon /karvo-test/daemon-rebooted.log || fail "the daemon did not start after the reboot"
check "after a reboot nothing is blocked" no_block_table
check "after a reboot karvoctl status says block: off" block_said off
# Back to the state before the reboot for the removal: the record says the block is wanted.
stop_daemon
cp -a /karvo-test/block-record /run/ostrel-helper.block
start_daemon /karvo-test/daemon-for-removal.log || fail "the daemon did not start for the removal"
check "the recorded block is set up again" block_table
rm -f /usr/local/lib/helper-request.so

step "removal"
kill "$xvfb_pid" 2>/dev/null || true
wait "$xvfb_pid" 2>/dev/null || true
apt-get remove -y -qq karvo ostrel-helper >remove.log 2>&1 || fail "apt-get remove (see remove.log)"
# The package stopped the hand-started daemon; reap it so it does not linger as a zombie.
wait "$daemon_pid" 2>/dev/null || true
daemon_pid=""
left=$(our_processes)
check "no process of ours is left${left:+: $left}" test -z "$left"
check "no socket is left" test ! -e "$socket"
check "the removal took the block down" no_block_table
check "nor is its record left" test ! -e /run/ostrel-helper.block
check "no unit or unit link is left" sh -c "! find /etc/systemd /lib/systemd /usr/lib/systemd -name '$unit' | grep -q ."
left=$(our_files | grep -v -e '^/var/lib/ostrel' -e '^/var/log/ostrel' -e '^/var/lib/dpkg/info/' || true)
check "no file of ours is left but the staging and log folders${left:+: $left}" test -z "$left"

step "purge"
apt-get purge -y -qq karvo ostrel-helper >purge.log 2>&1 || fail "apt-get purge (see purge.log)"
left=$(our_files)
check "nothing of ours is left after purge${left:+: $left}" test -z "$left"

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
