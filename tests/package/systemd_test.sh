#!/bin/bash
# The Debian packages under a real systemd. A Debian 12 tree of one
# architecture (amd64, or i386 for the i386 packages) with systemd is booted
# with systemd-nspawn, and there the packages are installed, run, upgraded,
# removed and purged as an operator meets them: the default unit enabled and
# started, READY and its status text, the example plugins enabled as the
# guide says, the camera and the recorder recording a clip under the
# unit's sandbox, core.xml keeping its owner, group and mode, a crash and a
# watchdog kill each followed by a restart, the stop, switching to the
# forking unit and back, an upgrade while the core runs, remove and purge.
#
# unit_probe.so (built here for the architecture) logs its calls in the
# state folder, holds a lock there from Load to Unload, so that two cores
# with plugins loaded at once are caught, and takes commands on a TCP
# socket on 127.0.0.1 (the container's own network).
#
# The trees are cached in $KORVID_TREE_CACHE (default
# /var/cache/korvid-test/trees), one per architecture and list of packages,
# built with mmdebstrap when missing. Each run boots an overlay of one, in a
# mount and PID namespace of its own: no mount and no process of the
# container outlives the test, however it ends.
#
# usage: systemd_test.sh SOURCE_DIR PACKAGES ARCH [JOBS]
#   PACKAGES  the folder build_packages.sh builds the packages into (built
#             there when they are missing or stale)
#   ARCH      amd64 or i386
# Exit 77: a tool is missing.
set -euo pipefail

src=$(cd "$1" && pwd)
packages=$2
arch=$3
jobs=${4:-4}
here=$(cd "$(dirname "$0")" && pwd)
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
skip() {
  echo "SKIP: $*"
  exit 77
}
step() { echo "--- $* ($((SECONDS - started)) s)"; }
started=$SECONDS
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
next=${version%-*}-$((${version##*-} + 1))

if [ "${KORVID_SYSTEMD_TEST_RUN:-}" = "" ]; then
  # ---- What the test needs -------------------------------------------------
  case "$arch" in
    amd64) cflags=-m64 ;;
    i386) cflags=-m32 ;;
    *) fail "unknown architecture $arch" ;;
  esac
  [ "$(id -u)" -eq 0 ] || skip "needs root (mmdebstrap, mounts and systemd-nspawn)"
  for tool in systemd-nspawn mmdebstrap arch-test nsenter unshare setpriv flock pgrep cc dpkg-buildpackage \
              ffmpeg; do
    command -v "$tool" > /dev/null || skip "no $tool (scripts/install-deps --i386)"
  done
  echo 'int main(void) { return 0; }' | cc "$cflags" -x c -o /dev/null - 2> /dev/null ||
    skip "cc $cflags cannot build programs (scripts/install-deps --i386)"
  arch-test "$arch" > /dev/null 2>&1 || skip "this machine cannot run $arch programs"

  # ---- The packages, the plugin and the tree ---------------------------------
  step "packages $version and $next ($arch)"
  bash "$here/build_packages.sh" "$src" "$packages" "$jobs" "v1-$arch" "v2-$arch"
  packages=$(cd "$packages" && pwd)

  run=$(mktemp -d /var/tmp/korvid-systemd-test.XXXXXX)
  echo $$ > "$run/pid"
  trap 'rm -rf "$run" 2> /dev/null || { sleep 1; rm -rf "$run"; }' EXIT
  # The folders of earlier runs that were killed before they could clean up.
  for old in /var/tmp/korvid-systemd-test.*; do
    [ "$old" != "$run" ] && [ -f "$old/pid" ] || continue
    kill -0 "$(cat "$old/pid")" 2> /dev/null || rm -rf "$old"
  done

  cc "$cflags" -std=c11 -O2 -Wall -Wextra -Werror -fPIC -shared -fvisibility=hidden -pthread \
    -I"$src" -o "$run/unit_probe.so" "$here/unit_probe.c"

  # The tree: systemd and what the packages depend on (first of any
  # alternatives), from the archive.
  deps=$(for p in korvid korvid-examples korvid-video; do
    dpkg-deb -f "$packages/v1/${p}_${version}_$arch.deb" Depends
  done | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/[[:space:]]//g' | grep -v '^korvid' | sort -u | paste -sd,)
  include=systemd,systemd-sysv,dbus,$deps
  cache=${KORVID_TREE_CACHE:-/var/cache/korvid-test/trees}
  key=$(printf 'minbase bookworm %s %s\n' "$arch" "$include" | sha256sum | cut -c1-16)
  tree=$cache/$arch-$key
  mkdir -p "$cache"
  # Held (shared) while the tree is in use; a tree nobody holds is removed
  # when a newer one of its architecture is made.
  exec 8> "$tree.lock"
  flock 8
  if [ ! -d "$tree" ]; then
    step "tree $arch: $include"
    rm -rf "$tree.new"
    mmdebstrap --quiet --mode=root --variant=minbase --architectures="$arch" --include="$include" \
      bookworm "$tree.new" > "$run/mmdebstrap.log" 2>&1 ||
      { cat "$run/mmdebstrap.log" >&2; rm -rf "$tree.new"; fail "mmdebstrap"; }
    mv "$tree.new" "$tree"
    for other in "$cache/$arch"-*.lock; do
      [ "$other" = "$tree.lock" ] && continue
      (flock -n 7 && rm -rf "${other%.lock}" "$other") 7> "$other" || true
    done
  fi
  flock -s 8

  # The rest runs as the first process of a PID namespace of its own (and in
  # a mount namespace): when it ends, the kernel ends every process of the
  # container and drops every mount. unshare ends it when it is killed
  # itself, and it is killed when this process ends or is stopped.
  export KORVID_SYSTEMD_TEST_RUN=$run KORVID_SYSTEMD_TEST_TREE=$tree KORVID_SYSTEMD_TEST_ID=$$
  export KORVID_SYSTEMD_TEST_PACKAGES=$packages
  setpriv --pdeathsig KILL unshare --mount --pid --fork --kill-child --mount-proc bash "$0" "$@" &
  inner=$!
  trap 'kill -KILL $inner 2> /dev/null' TERM INT HUP
  status=0
  wait "$inner" || status=$?
  # After a signal, wait once more: until the namespace is gone.
  wait "$inner" 2> /dev/null || true
  exit "$status"
fi

# ---- Inside the namespaces: the container ---------------------------------------
run=$KORVID_SYSTEMD_TEST_RUN
packages=$KORVID_SYSTEMD_TEST_PACKAGES
root=$run/root
mkdir -p "$run/upper" "$run/work" "$root"
mount -t overlay overlay -o "lowerdir=$KORVID_SYSTEMD_TEST_TREE,upperdir=$run/upper,workdir=$run/work" "$root"
mkdir -p "$root/debs"
cp "$packages/v1"/korvid{,-examples,-video}_"${version}_$arch.deb" \
  "$packages/v2"/korvid{,-examples}_"${next}_$arch.deb" "$run/unit_probe.so" "$root/debs/"

step "boot ($arch)"
systemd-nspawn --quiet --boot --register=no --keep-unit --private-network --console=passive \
  --machine="korvid-test-$KORVID_SYSTEMD_TEST_ID" -D "$root" > "$run/boot.log" 2>&1 &
nspawn=$!
# On any exit: a clean shutdown of the container first, so that its journal
# is flushed; the namespace's end kills whatever is left.
trap 'kill -TERM $nspawn 2> /dev/null && wait $nspawn' EXIT
init=
for _ in $(seq 300); do
  for child in $(pgrep -P "$nspawn" || true); do
    [ "$(cat "/proc/$child/comm" 2> /dev/null)" = systemd ] && init=$child
  done
  [ -n "$init" ] && break
  kill -0 "$nspawn" 2> /dev/null || { cat "$run/boot.log" >&2; fail "systemd-nspawn ended"; }
  sleep 0.1
done
[ -n "$init" ] || { cat "$run/boot.log" >&2; fail "no systemd in the container"; }

mark=
# in_ct CMD...: runs CMD in the container, as root, with the environment of
# a maintainer's shell; no input.
in_ct() {
  nsenter -t "$init" -a /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive SYSTEMD_PAGER= "$@" < /dev/null
}
# quietly CMD...: CMD's output only when it fails.
quietly() {
  "$@" > "$run/out" 2>&1 || { cat "$run/out" >&2; fail "$*"; }
}
# until_true TEXT CMD...: CMD succeeds within 30 s (slack for a loaded
# machine; each step takes well under a second on a quiet one), or the test
# fails, saying TEXT, with the journal since the mark (below).
until_true() {
  local what=$1 deadline=$((SECONDS + 30))
  shift
  until "$@" > /dev/null 2>&1; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      [ -z "$mark" ] || since_mark >&2
      fail "$what: not within 30 s"
    fi
    sleep 0.1
  done
}
state=
booted() { state=$(in_ct systemctl is-system-running 2> /dev/null) || [ "$state" = degraded ]; }
until_true "the container's boot" booted
[ "$state" = running ] || { in_ct systemctl --failed >&2; fail "the container booted $state"; }

# The journal from a mark on: set_mark sets it, since_mark prints the lines
# of UNIT (or of every unit) written after it, without their prefixes.
set_mark() { mark=$(in_ct journalctl -n 1 --show-cursor -q -o cat | sed -n 's/^-- cursor: //p'); }
since_mark() { in_ct journalctl --after-cursor="$mark" -q -o cat ${1:+-u "$1"}; }
logged() { since_mark "$1" | grep -qF -- "$2"; }
# expect_line UNIT TEXT: a line with TEXT in UNIT's journal since the mark.
expect_line() { until_true "\"$2\" in the journal of $1" logged "$1" "$2"; }
not_logged() {
  ! since_mark "$1" | grep -F -- "$2" || fail "\"$2\" in the journal of $1"
}
# no_errors UNIT: nothing at priority err or above in UNIT's journal since the mark.
no_errors() {
  in_ct journalctl --after-cursor="$mark" -q -p err -u "$1" > "$run/errors"
  [ ! -s "$run/errors" ] || { cat "$run/errors" >&2; fail "errors in the journal of $1"; }
}
show() { in_ct systemctl show -p "$2" --value "$1"; }
has() { [ "$(show "$1" "$2")" = "$3" ]; }
expect() {
  local got
  got=$(show "$1" "$2")
  [ "$got" = "$3" ] || { since_mark "$1" >&2; fail "$1 $2: $got, not $3"; }
}
main_pid() { show "$1" MainPID; }

# The probe's log: every line a call or a lock that was not free.
probe_log=$root/var/lib/korvid/unit_probe.log
# calls_of PID: the probe's calls in the core PID, one word each.
calls_of() { awk -v pid="$1" '$2 == pid { printf "%s%s", sep, $1; sep = " " } END { print "" }' "$probe_log"; }
# One core at a time: only calls in the log, no Load that found the lock
# taken (a core killed by a signal gives it up without an Unload).
one_core_at_a_time() {
  ! grep -Ev '^(Load|Open|Close|Unload) ' "$probe_log" || { cat "$probe_log" >&2; fail "two cores at once"; }
}
# handed_over BEFORE AFTER: the core AFTER loaded the probe after the core
# BEFORE unloaded it.
handed_over() {
  awk -v before="$1" -v after="$2" '$1 == "Unload" && $2 == before { unloaded = NR }
    $1 == "Load" && $2 == after { exit !(unloaded && unloaded < NR) }' "$probe_log" ||
    { cat "$probe_log" >&2; fail "the core $2 loaded its plugins before the core $1 unloaded them"; }
}
# probe COMMAND: the probe's answer to COMMAND, over TCP on 127.0.0.1.
probe() {
  local port
  port=$(cat "$root/var/lib/korvid/unit_probe.port")
  # shellcheck disable=SC2016
  in_ct bash -c 'exec 3<> "/dev/tcp/127.0.0.1/$1" && printf "%s\n" "$2" >&3 && IFS= read -r -t 20 line <&3 &&
                 printf "%s\n" "$line"' probe "$port" "$1"
}
expect_pong() {
  local got
  got=$(probe ping) || fail "no answer on the probe's socket"
  [ "$got" = "pong $1" ] || fail "probe: \"$got\", not \"pong $1\""
}
owner() { in_ct stat -c '%U:%G %a' "$1"; }
uid_of() { awk -F: -v user="$1" '$1 == user { print $3 }' "$root/etc/passwd"; }

# ---- Install -------------------------------------------------------------------------
step "install $version"
set_mark
quietly in_ct dpkg -i "/debs/korvid_${version}_$arch.deb" "/debs/korvid-examples_${version}_$arch.deb"
[ "$(in_ct systemctl is-enabled qorbserver.service)" = enabled ] || fail "qorbserver.service not enabled"
[ "$(in_ct systemctl is-enabled qorbserver-forking.service || true)" = disabled ] ||
  fail "qorbserver-forking.service not disabled"
# Type=notify: active only once the core sent READY=1.
expect qorbserver ActiveState active
expect qorbserver StatusText "Running, plugins loaded: 0"
pid=$(main_pid qorbserver)
[ "$(in_ct stat -c %U "/proc/$pid")" = korvid ] ||
  fail "the core does not run as korvid"
expect_line qorbserver "Successfully started"
# The choices documented in the guide, in force.
expect qorbserver WatchdogSignal 6
expect qorbserver LimitCORE 0

# ---- The example plugins and the probe -----------------------------------------------------
step "plugins"
# As the guide enables them, and the probe copied in as a plugin author's
# file would be; its log and lock writable by either unit's user.
for example in event_logger producer consumer; do
  in_ct ln -s ../examples/$example.so /usr/lib/korvid/plugins/
done
in_ct install -m 0644 /debs/unit_probe.so /usr/lib/korvid/plugins/unit_probe.so
for file in unit_probe.log unit_probe.lock; do
  in_ct install -o korvid -g korvid -m 0666 /dev/null "/var/lib/korvid/$file"
done
set_mark
quietly in_ct systemctl restart qorbserver
expect qorbserver StatusText "Running, plugins loaded: 4"
pid=$(main_pid qorbserver)
expect_line qorbserver "event_logger: Open"
expect_line qorbserver 'consumer: got "frame 5 of 5"'
# The probe wrote in the state folder and answers on its TCP socket.
[ "$(calls_of "$pid")" = "Load Open" ] || fail "probe calls in $pid: $(calls_of "$pid")"
[ "$(owner /var/lib/korvid/unit_probe.port | cut -d' ' -f1)" = korvid:korvid ] ||
  fail "unit_probe.port: $(owner /var/lib/korvid/unit_probe.port)"
expect_pong "$pid"
no_errors qorbserver

# ---- The camera and the recorder ------------------------------------------------------------
step "camera and recorder"
# Enabled as the guide says, under the unit's sandbox as it stands (on i386
# with the package's drop-in, which lifts MemoryDenyWriteExecute for
# FFmpeg's text relocations): a clip in the state folder is recorded there
# by the service's user, and the recording decodes.
quietly in_ct dpkg -i "/debs/korvid-video_${version}_$arch.deb"
for plugin in camera recorder; do
  in_ct ln -s ../examples/$plugin.so /usr/lib/korvid/plugins/
done
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -c:v libx264 \
  -pix_fmt yuv420p "$root/var/lib/korvid/clip.mp4" || fail "no clip"
echo "input = door /var/lib/korvid/clip.mp4" > "$root/etc/korvid/camera.conf"
set_mark
quietly in_ct systemctl restart qorbserver
expect qorbserver StatusText "Running, plugins loaded: 6"
expect_line qorbserver "recorder: door: the stream ended: end of input"
recording=$(find "$root/var/lib/korvid/recordings/door" -name 'door-*.mp4')
[ -n "$recording" ] && [ "$(stat -c %u "$recording")" = "$(uid_of korvid)" ] ||
  { since_mark qorbserver >&2; fail "no recording of the service's own"; }
ffmpeg -nostdin -v error -i "$recording" -f null - || fail "the recording does not decode"
no_errors qorbserver
# Taken out again for the steps below, which upgrade korvid alone.
rm "$root/usr/lib/korvid/plugins/camera.so" "$root/usr/lib/korvid/plugins/recorder.so" \
  "$root/etc/korvid/camera.conf" "$root/var/lib/korvid/clip.mp4"
rm -r "$root/var/lib/korvid/recordings"
quietly in_ct dpkg --purge korvid-video
[ ! -e "$root/lib/systemd/system/qorbserver.service.d" ] || fail "korvid-video left its drop-in"
quietly in_ct systemctl restart qorbserver
expect qorbserver StatusText "Running, plugins loaded: 4"

# ---- core.xml ----------------------------------------------------------------------------------
step "core.xml"
# The core writes its setting only when the bytes differ from its own form,
# and keeps the file's owner, group and mode (the sandbox forbids fchown).
[ "$(owner /etc/korvid/core.xml)" = "root:korvid 664" ] || fail "core.xml: $(owner /etc/korvid/core.xml)"
printf '<?xml version="1.0"?><Qorb Delta="0"><Memory ID="-2147483648" Throttling="0"/></Qorb>\n' \
  > "$root/etc/korvid/core.xml"
quietly in_ct systemctl restart qorbserver
sed 's/Throttling="1"/Throttling="0"/' "$src/packaging/core.xml" | cmp -s - "$root/etc/korvid/core.xml" ||
  { cat "$root/etc/korvid/core.xml" >&2; fail "core.xml not rewritten in the core's form"; }
[ "$(owner /etc/korvid/core.xml)" = "root:korvid 664" ] ||
  fail "core.xml after the rewrite: $(owner /etc/korvid/core.xml)"
before=$(stat -c '%i %y' "$root/etc/korvid/core.xml")
quietly in_ct systemctl restart qorbserver
[ "$(stat -c '%i %y' "$root/etc/korvid/core.xml")" = "$before" ] ||
  fail "core.xml written again, though it held the core's form"

# ---- Stop --------------------------------------------------------------------------------------
step "stop"
pid=$(main_pid qorbserver)
set_mark
quietly in_ct systemctl stop qorbserver
expect qorbserver ActiveState inactive
expect qorbserver Result success
expect_line qorbserver "event_logger: Unload"
expect_line qorbserver "Done"
[ "$(calls_of "$pid")" = "Load Open Close Unload" ] || fail "probe calls in $pid: $(calls_of "$pid")"
# systemd's own view of the exit: exited (1) with status 0.
expect qorbserver ExecMainCode 1
expect qorbserver ExecMainStatus 0

# ---- A crash and a stall, each followed by a restart --------------------------------------
# A short watchdog interval and restart delay for the test, as a drop-in.
mkdir -p "$root/etc/systemd/system/qorbserver.service.d"
printf '[Service]\nWatchdogSec=4s\nRestartSec=500ms\n' > "$root/etc/systemd/system/qorbserver.service.d/test.conf"
quietly in_ct systemctl daemon-reload
quietly in_ct systemctl start qorbserver

step "a crash in Write"
# Each automatic restart counts against the unit's start limit, as the
# test's manual starts do: the count starts afresh for each.
quietly in_ct systemctl reset-failed qorbserver
restarts=$(show qorbserver NRestarts)
pid=$(main_pid qorbserver)
set_mark
[ "$(probe crash)" = crashing ] || fail "probe crash"
expect_line qorbserver "Crash: signal 11 (SIGSEGV) in plugin unit_probe.so during its Write call"
# LimitCORE=0: no core file.
expect_line qorbserver "qorbserver.service: Main process exited, code=killed, status=11/SEGV"
until_true "a restart after the crash" has qorbserver NRestarts $((restarts + 1))
until_true "the restarted core" has qorbserver ActiveState active
pid=$(main_pid qorbserver)
expect_pong "$pid"

step "a stalled Write"
quietly in_ct systemctl reset-failed qorbserver
restarts=$(show qorbserver NRestarts)
set_mark
[ "$(probe stall)" = stalling ] || fail "probe stall"
expect_line qorbserver "the dispatcher has been in plugin unit_probe.so in Write for"
expect_line qorbserver "qorbserver.service: Watchdog timeout (limit 4s)!"
expect_line qorbserver "qorbserver.service: Killing process $pid (qorbserver) with signal SIGABRT."
expect_line qorbserver \
  "killed by signal 6 (SIGABRT) sent by PID 1 while the dispatcher was stalled in plugin unit_probe.so during its Write call"
expect_line qorbserver "qorbserver.service: Main process exited, code=killed, status=6/ABRT"
expect_line qorbserver "qorbserver.service: Failed with result 'watchdog'."
until_true "a restart after the watchdog" has qorbserver NRestarts $((restarts + 1))
until_true "the restarted core" has qorbserver ActiveState active
pid=$(main_pid qorbserver)
expect_pong "$pid"
rm -r "$root/etc/systemd/system/qorbserver.service.d"
quietly in_ct systemctl daemon-reload

# ---- Switching units ------------------------------------------------------------------------
# switch_to UNIT OTHER USER: starting UNIT stops OTHER first; UNIT starts
# on the first try and its core runs the plugins as USER.
switch_to() {
  local before after
  before=$(main_pid "$2")
  quietly in_ct systemctl reset-failed "$1" "$2"
  set_mark
  quietly in_ct systemctl start "$1"
  after=$(main_pid "$1")
  one_core_at_a_time
  handed_over "$before" "$after"
  [ "$(calls_of "$before")" = "Load Open Close Unload" ] || fail "probe calls in $before: $(calls_of "$before")"
  [ "$(calls_of "$after")" = "Load Open" ] || fail "probe calls in $after: $(calls_of "$after")"
  expect "$1" ActiveState active
  expect "$2" ActiveState inactive
  expect "$1" NRestarts 0
  [ "$(awk -v pid="$after" '$2 == pid { print $3; exit }' "$probe_log")" = "$(uid_of "$3")" ] ||
    fail "the core of $1 does not run as $3"
  expect_pong "$after"
  not_logged "$1" "already running"
}
step "switch to the forking unit"
switch_to qorbserver-forking qorbserver root
[ "$(in_ct cat /run/qorbserver.pid)" = "$(main_pid qorbserver-forking)" ] || fail "the PID file"
expect_line qorbserver-forking "Successfully started"
step "switch back"
switch_to qorbserver qorbserver-forking korvid

# ---- Upgrade while running -------------------------------------------------------------------
step "upgrade to $next"
pid=$(main_pid qorbserver)
quietly in_ct dpkg -i "/debs/korvid_${next}_$arch.deb" "/debs/korvid-examples_${next}_$arch.deb"
[ "$(in_ct dpkg-query -W -f='${Version}' korvid)" = "$next" ] || fail "korvid is not $next"
expect qorbserver ActiveState active
new=$(main_pid qorbserver)
[ "$new" != "$pid" ] || fail "the upgrade did not restart the core"
# The new core runs the new executable, the one replaced is gone.
in_ct test /proc/"$new"/exe -ef /usr/lib/korvid/qorbserver || fail "the core runs another executable"
[ "$(calls_of "$pid")" = "Load Open Close Unload" ] || fail "probe calls in $pid: $(calls_of "$pid")"
handed_over "$pid" "$new"
one_core_at_a_time
expect qorbserver StatusText "Running, plugins loaded: 4"
grep -q 'Throttling="0"' "$root/etc/korvid/core.xml" || fail "the upgrade lost the setting"
[ "$(owner /etc/korvid/core.xml)" = "root:korvid 664" ] || fail "core.xml: $(owner /etc/korvid/core.xml)"

# ---- Remove and purge ---------------------------------------------------------------------------
step "remove"
pid=$(main_pid qorbserver)
quietly in_ct dpkg -r korvid-examples korvid
[ "$(calls_of "$pid")" = "Load Open Close Unload" ] || fail "probe calls in $pid: $(calls_of "$pid")"
expect qorbserver ActiveState inactive
expect qorbserver LoadState not-found
[ ! -e "$root/usr/lib/korvid/qorbserver" ] || fail "the core is still installed"
[ -f "$root/etc/korvid/core.xml" ] && [ -d "$root/var/lib/korvid" ] || fail "remove took the setting or the state"
# The operator's plugins are the operator's to remove.
rm -r "$root/usr/lib/korvid"

step "purge"
quietly in_ct dpkg --purge korvid
for path in /etc/korvid /var/lib/korvid /etc/systemd/system/multi-user.target.wants/qorbserver.service; do
  [ ! -e "$root$path" ] && [ ! -L "$root$path" ] || fail "$path is left after the purge"
done
[ -z "$(in_ct systemctl list-units --failed --plain --no-legend)" ] ||
  { in_ct systemctl --failed >&2; fail "failed units"; }
echo "PASS ($arch, $((SECONDS - started)) s)"
