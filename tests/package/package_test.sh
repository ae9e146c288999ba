#!/bin/bash
# The Debian packages as an operator meets them. Builds them with
# scripts/package (amd64, i386, and amd64 again with a higher version)
# through build_packages.sh, which the test under systemd shares, checks them
# with lintian, installs them into a scratch Debian root made by
# mmdebstrap from the archive, and there checks every path, the conffile,
# the units, the user, the installed core and qorb-inspect at work, the
# camera and the recorder recording in it, amd64
# and i386 korvid-dev side by side, and what an install, an upgrade, a
# remove and a purge each leave behind.
#
# No systemd runs in the scratch root: fake_systemctl.sh stands in for
# systemctl and records what the real maintainer scripts ask of it.
#
# usage: package_test.sh SOURCE_DIR PACKAGES [JOBS]    Exit 77: a tool is missing.
#   PACKAGES  the folder build_packages.sh builds the packages into
set -euo pipefail

src=$(cd "$1" && pwd)
packages=$2
jobs=${3:-4}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/korvid-package-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
skip() {
  echo "SKIP: $*"
  exit 77
}
step() { echo "--- $*"; }

# ---- What the test needs -----------------------------------------------------
[ "$(id -u)" -eq 0 ] || skip "needs root (mmdebstrap and chroot)"
for tool in dpkg-buildpackage dh lintian mmdebstrap systemd-analyze unshare chroot \
            i686-linux-gnu-objdump i686-linux-gnu-pkg-config pkg-config readelf ffmpeg; do
  command -v "$tool" > /dev/null || skip "no $tool (scripts/install-deps --i386)"
done
(cd "$src" && dpkg-checkbuilddeps > /dev/null 2>&1) || skip "amd64 build dependencies missing"
(cd "$src" && dpkg-checkbuilddeps -a i386 > /dev/null 2>&1) ||
  skip "i386 build dependencies missing (scripts/install-deps --i386)"

# ---- Build ---------------------------------------------------------------------
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
next=${version%-*}-$((${version##*-} + 1))
step "build $version (amd64, i386) and $next (amd64)"
bash "$here/build_packages.sh" "$src" "$packages" "$jobs" v1-amd64 v1-i386 v2-amd64
packages=$(cd "$packages" && pwd)
triplet=x86_64-linux-gnu
deb() { echo "$packages/$1/${2}_${3}_${4:-amd64}.deb"; }
for p in korvid korvid-dev korvid-examples korvid-video korvid-dbgsym korvid-dev-dbgsym \
         korvid-examples-dbgsym korvid-video-dbgsym; do
  for a in amd64 i386; do [ -f "$(deb v1 $p "$version" $a)" ] || fail "no $p $a"; done
  [ -f "$(deb v2 $p "$next")" ] || fail "no $p $next"
done

# ---- lintian ---------------------------------------------------------------------
step "lintian"
for overrides in "$src"/debian/*lintian-overrides; do
  [ -e "$overrides" ] || continue
  # Each override is preceded by a comment that says why.
  awk '!/^#/ && NF && prev !~ /^#/ { print FILENAME ": no reason for: " $0; bad = 1 }
       { prev = $0 } END { exit bad }' "$overrides" || fail "override without a reason"
done
for changes in "$packages"/v1/*.changes; do
  lintian --fail-on error,warning "$changes" > "$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log" >&2; fail "lintian $(basename "$changes")"; }
done

# ---- The packages' contents ---------------------------------------------------
step "contents"
# expect_files DEB: the package's files and links (with their targets), one
# a line, must be exactly those on standard input.
expect_files() {
  dpkg-deb -c "$1" | awk '$1 !~ /^d/ { p = substr($6, 2); if ($7 == "->") p = p " -> " $8; print p }' |
    sort > "$work/got"
  sed "s|@TRIPLET@|$triplet|g" | sort > "$work/want"
  diff -u "$work/want" "$work/got" > "$work/diff" ||
    { cat "$work/diff" >&2; fail "files of $(basename "$1")"; }
}
expect_files "$(deb v1 korvid "$version")" <<'EOF'
/etc/korvid/core.xml
/lib/systemd/system/qorbserver-forking.service
/lib/systemd/system/qorbserver.service
/usr/bin/qorb-inspect
/usr/bin/qorbserver
/usr/lib/korvid/core.xml -> /etc/korvid/core.xml
/usr/lib/korvid/qorbserver
/usr/share/doc/korvid/changelog.Debian.gz
/usr/share/doc/korvid/copyright
/usr/share/doc/korvid/operating.md.gz
/usr/share/lintian/overrides/korvid
/usr/share/man/man1/qorb-inspect.1.gz
/usr/share/man/man8/qorbserver.8.gz
EOF
dpkg-deb -c "$(deb v1 korvid "$version")" | grep -c ' \./usr/lib/korvid/plugins/$' > /dev/null ||
  fail "no plugin folder"
expect_files "$(deb v1 korvid-dev "$version")" <<'EOF'
/usr/include/korvid/example_codes.h
/usr/include/korvid/korvid_testhost.h
/usr/include/korvid/plugin_interface.h
/usr/include/korvid/plugin_log.h
/usr/include/korvid/plugin_settings.h
/usr/lib/@TRIPLET@/cmake/KorvidPlugin/KorvidPluginConfig.cmake
/usr/lib/@TRIPLET@/cmake/KorvidPlugin/KorvidPluginConfigVersion.cmake
/usr/lib/@TRIPLET@/cmake/KorvidPlugin/KorvidPluginFunctions.cmake
/usr/lib/@TRIPLET@/cmake/KorvidPlugin/KorvidPluginTargets.cmake
/usr/lib/@TRIPLET@/cmake/KorvidPlugin/KorvidTestHostTargets-none.cmake
/usr/lib/@TRIPLET@/cmake/KorvidPlugin/KorvidTestHostTargets.cmake
/usr/lib/@TRIPLET@/cmake/KorvidPlugin/i386-toolchain.cmake
/usr/lib/@TRIPLET@/korvid/qorb-inspect
/usr/lib/@TRIPLET@/libkorvid_testhost.a
/usr/lib/@TRIPLET@/pkgconfig/korvid-plugin.pc
/usr/lib/@TRIPLET@/pkgconfig/korvid-testhost.pc
/usr/share/doc/korvid-dev/changelog.Debian.gz
/usr/share/doc/korvid-dev/copyright
/usr/share/doc/korvid-dev/writing-plugins.md.gz
/usr/share/korvid/examples/CMakeLists.txt
/usr/share/korvid/examples/camera/camera_input.cc
/usr/share/korvid/examples/camera/camera_input.h
/usr/share/korvid/examples/camera/camera_plugin.cc
/usr/share/korvid/examples/camera/camera_settings.cc
/usr/share/korvid/examples/camera/camera_settings.h
/usr/share/korvid/examples/camera/drop_report.cc
/usr/share/korvid/examples/camera/drop_report.h
/usr/share/korvid/examples/camera/dts_filler.cc
/usr/share/korvid/examples/camera/dts_filler.h
/usr/share/korvid/examples/camera/stream_sender.cc
/usr/share/korvid/examples/camera/stream_sender.h
/usr/share/korvid/examples/consumer.c
/usr/share/korvid/examples/event_logger.c
/usr/share/korvid/examples/example_codes.h
/usr/share/korvid/examples/producer.c
/usr/share/korvid/examples/recorder/recorder_plugin.cc
/usr/share/korvid/examples/recorder/recorder_settings.cc
/usr/share/korvid/examples/recorder/recorder_settings.h
/usr/share/korvid/examples/recorder/recording.cc
/usr/share/korvid/examples/recorder/recording.h
/usr/share/korvid/examples/recorder/recording_file.cc
/usr/share/korvid/examples/recorder/recording_file.h
/usr/share/korvid/examples/recorder/recording_writer.cc
/usr/share/korvid/examples/recorder/recording_writer.h
/usr/share/korvid/examples/video/clock.h
/usr/share/korvid/examples/video/exports.map
/usr/share/korvid/examples/video/ffmpeg_libraries.cc
/usr/share/korvid/examples/video/ffmpeg_libraries.h
/usr/share/korvid/examples/video/ffmpeg_log.cc
/usr/share/korvid/examples/video/ffmpeg_log.h
/usr/share/korvid/examples/video/stream_layout.cc
/usr/share/korvid/examples/video/stream_layout.h
/usr/share/korvid/examples/video/text.cc
/usr/share/korvid/examples/video/text.h
/usr/share/korvid/examples/video_events.h
/usr/share/lintian/overrides/korvid-dev
EOF
expect_files "$(deb v1 korvid-examples "$version")" <<'EOF'
/usr/lib/korvid/examples/consumer.so
/usr/lib/korvid/examples/event_logger.so
/usr/lib/korvid/examples/producer.so
/usr/share/doc/korvid-examples/changelog.Debian.gz
/usr/share/doc/korvid-examples/copyright
/usr/share/lintian/overrides/korvid-examples
EOF
expect_files "$(deb v1 korvid-video "$version")" <<'EOF'
/usr/lib/korvid/examples/camera.so
/usr/lib/korvid/examples/recorder.so
/usr/share/doc/korvid-video/changelog.Debian.gz
/usr/share/doc/korvid-video/copyright
/usr/share/lintian/overrides/korvid-video
EOF
# On i386 the video plugins also lift MemoryDenyWriteExecute for both
# units: FFmpeg's i386 libraries have text relocations.
expect_files "$(deb v1 korvid-video "$version" i386)" <<'EOF'
/lib/systemd/system/qorbserver-forking.service.d/video-plugins.conf
/lib/systemd/system/qorbserver.service.d/video-plugins.conf
/usr/lib/korvid/examples/camera.so
/usr/lib/korvid/examples/recorder.so
/usr/share/doc/korvid-video/changelog.Debian.gz
/usr/share/doc/korvid-video/copyright
/usr/share/lintian/overrides/korvid-video
EOF
# The video plugins need FFmpeg's libraries, found by their links.
for lib in libavformat libavcodec libavutil; do
  dpkg-deb -f "$(deb v1 korvid-video "$version")" Depends | grep -q "$lib[0-9]" ||
    fail "korvid-video does not depend on $lib"
done
[ "$(dpkg-deb -f "$(deb v1 korvid-dev "$version")" Multi-Arch)" = same ] ||
  fail "korvid-dev is not Multi-Arch: same"
# The pkg-config files name the prefix plainly.
mkdir -p "$work/x/korvid-dev-amd64"
dpkg-deb -x "$(deb v1 korvid-dev "$version")" "$work/x/korvid-dev-amd64"
for pc in korvid-plugin korvid-testhost; do
  grep -qx 'prefix=/usr' "$work/x/korvid-dev-amd64/usr/lib/$triplet/pkgconfig/$pc.pc" ||
    fail "$pc.pc: $(grep '^prefix=' "$work/x/korvid-dev-amd64/usr/lib/$triplet/pkgconfig/$pc.pc")"
done

# Every ELF file is stripped, and its debugging symbols are in the -dbgsym
# package under its build ID.
for p in korvid korvid-dev korvid-examples korvid-video; do
  for a in amd64 i386; do
    x=$work/x/$p-$a
    mkdir -p "$x"
    dpkg-deb -x "$(deb v1 $p "$version" $a)" "$x"
    dpkg-deb -c "$(deb v1 $p-dbgsym "$version" $a)" > "$work/dbgsym"
    while IFS= read -r f; do
      case "$f" in *.a) continue ;; esac  # a static library keeps what its user needs
      readelf -h "$f" > /dev/null 2>&1 || continue
      ! readelf -S "$f" | grep -q '\.debug_info' || fail "$f is not stripped"
      id=$(readelf -n "$f" | awk '/Build ID/ { print $3 }')
      grep -q "usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" "$work/dbgsym" ||
        fail "$p-dbgsym ($a) has no symbols for ${f#"$x"}"
    done < <(find "$x" -type f)
  done
done

# ---- A scratch Debian root ---------------------------------------------------
step "scratch root"
# What the packages depend on, from the archive (first of any alternatives).
deps=$(for p in korvid korvid-examples korvid-video korvid-dev; do dpkg-deb -f "$(deb v1 $p "$version")" Depends; done |
  tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/[[:space:]]//g' | grep -v '^korvid' | sort -u | paste -sd,)
root=$work/root
# korvid-dev:i386 brings the 32-bit inspector, which needs the i386 C and C++
# libraries.
deps="$deps,libc6:i386,libgcc-s1:i386,libstdc++6:i386"
mmdebstrap --quiet --mode=root --variant=essential --architectures=amd64,i386 --include="$deps" \
  bookworm "$root" \
  > "$work/mmdebstrap.log" 2>&1 || { cat "$work/mmdebstrap.log" >&2; fail "mmdebstrap"; }
install -m 0755 "$here/fake_systemctl.sh" "$root/usr/local/bin/systemctl"
mkdir -p "$root/run/systemd/system" "$root/debs"
cp "$packages"/v1/*.deb "$packages"/v2/*.deb "$root/debs/"

# in_root CMD...: runs CMD in the scratch root, with its own /proc, with the
# environment of a maintainer's shell; no input.
in_root() {
  unshare --pid --fork --mount-proc="$root/proc" \
    chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@" < /dev/null
}
dpkg_in_root() {
  in_root dpkg "$@" > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg $*"; }
}
# The paths of the root (not the kernel's, the fake service manager's or the
# test's packages).
snapshot() {
  (cd "$root" && find . -xdev \( -path ./proc -o -path ./dev -o -path ./run -o -path ./debs \) -prune \
    -o -print | sort) > "$1"
}
# changes_since SNAPSHOT: the paths added (+) or removed (-) since SNAPSHOT,
# leaving out the bookkeeping of dpkg and of the tools it runs.
changes_since() {
  snapshot "$work/now"
  diff "$1" "$work/now" | sed -n 's/^> /+/p; s/^< /-/p' |
    grep -Ev '^.\./var/lib/dpkg(/|$)|^.\./var/log/(dpkg|alternatives)\.log$|^.\./var/cache/debconf/|^.\./etc/(passwd|group|shadow|gshadow)-$' || true
}
expect_changes() {
  changes_since "$1" > "$work/changes"
  diff -u <(sort) <(sort "$work/changes") > "$work/diff" ||
    { cat "$work/diff" >&2; fail "$2: unexpected paths (+ added, - removed since the install)"; }
}
service_calls() { grep -Ev '^(--version|(.* )?daemon-reload|.* is-(enabled|active) .*)$' \
  "$root/run/fake-systemd/log" || true; }
status_of() { in_root dpkg-query -W -f='${db:Status-Abbrev}${Version}' "$1" 2>/dev/null || true; }
# run_service TEXT: the default unit's own command, run as systemd runs it,
# must report READY=1, print a line with TEXT, and stop cleanly on SIGTERM
# with STOPPING=1 (20 s of slack for each on a loaded machine). Its output
# is in $work/core.out.
run_service() {
  local command status=0
  command=$(sed -n 's/^ExecStart=//p' "$root/lib/systemd/system/qorbserver.service")
  # shellcheck disable=SC2086
  unshare --pid --fork --mount-proc="$root/proc" python3 "$here/notify_run.py" "$root" korvid 20 \
    "$1" $command > "$work/core.out" 2>&1 || status=$?
  [ "$status" -eq 0 ] || { cat "$work/core.out" >&2; fail "$command: exit status $status"; }
  grep -qxF 'notify: STOPPING=1' "$work/core.out" || { cat "$work/core.out" >&2; fail "no STOPPING=1"; }
}
snapshot "$work/before"

# ---- Install -------------------------------------------------------------------
step "install $version"
dpkg_in_root -i /debs/korvid_"${version}"_amd64.deb /debs/korvid-examples_"${version}"_amd64.deb \
  /debs/korvid-video_"${version}"_amd64.deb /debs/korvid-dev_"${version}"_amd64.deb
for p in korvid korvid-examples korvid-video korvid-dev; do
  [ "$(status_of $p)" = "ii $version" ] || fail "$p: $(status_of $p)"
done
# The service's user: a system user with no login, its home the state folder,
# in the video group.
IFS=: read -r _ _ uid gid _ home shell < <(grep '^korvid:' "$root/etc/passwd") || fail "no korvid user"
[ "$uid" -lt 1000 ] && [ "$home" = /var/lib/korvid ] && [ "$shell" = /usr/sbin/nologin ] ||
  fail "korvid user: uid $uid, home $home, shell $shell"
grep -q "^korvid:x:$gid:" "$root/etc/group" || fail "no korvid group"
grep -Eq '^video:x:[0-9]+:(.*,)?korvid(,|$)' "$root/etc/group" || fail "korvid is not in video"
# The state folder and the single-instance lock in it belong to korvid.
for path in /var/lib/korvid:755 /var/lib/korvid/Korvid:640; do
  [ "$(stat -c '%u:%g %a' "$root${path%:*}")" = "$uid:$gid ${path#*:}" ] ||
    fail "${path%:*}: $(stat -c '%u:%g %a' "$root${path%:*}")"
done
# The setting: a conffile with the core's own default, reached from the
# core's folder; it and its folder writable by the service, which rewrites it.
grep -qx '/etc/korvid/core.xml [0-9a-f]*' <(in_root dpkg-query -W -f='${Conffiles}\n' korvid | sed 's/^ //') ||
  fail "/etc/korvid/core.xml is not a conffile"
cmp -s "$root/etc/korvid/core.xml" "$src/packaging/core.xml" || fail "core.xml is not the default"
[ "$(readlink "$root/usr/lib/korvid/core.xml")" = /etc/korvid/core.xml ] || fail "no core.xml link"
for path in /etc/korvid:775 /etc/korvid/core.xml:664; do
  [ "$(stat -c '%u:%g %a' "$root${path%:*}")" = "0:$gid ${path#*:}" ] ||
    fail "${path%:*}: $(stat -c '%u:%g %a' "$root${path%:*}")"
done
# The units: the default one enabled and started, the alternative neither.
[ "$(readlink "$root/etc/systemd/system/multi-user.target.wants/qorbserver.service")" = \
  /lib/systemd/system/qorbserver.service ] || fail "qorbserver.service not enabled"
[ ! -e "$root/etc/systemd/system/multi-user.target.wants/qorbserver-forking.service" ] ||
  fail "the forking unit is enabled"
[ "$(service_calls)" = "--quiet --system start qorbserver.service" ] ||
  fail "service calls on install: $(service_calls)"
# The scratch root has no systemd, hence none of the targets a unit depends
# on by default: only the unit itself is verified. Man pages are the host's
# business (lintian checks the package has them).
for unit in qorbserver.service qorbserver-forking.service; do
  systemd-analyze verify --man=no --recursive-errors=no --root="$root" "$unit" > "$work/verify" 2>&1 &&
    ! grep -v 'Unit sysinit.target not found' "$work/verify" ||
    { cat "$work/verify" >&2; fail "systemd-analyze verify $unit"; }
done
systemd-analyze security --offline=yes --root="$root" --threshold=50 qorbserver.service \
  > "$work/security" 2>&1 || { cat "$work/security" >&2; fail "exposure of qorbserver.service above 5.0"; }
grep 'Overall exposure level' "$work/security"

# amd64 and i386 korvid-dev side by side: each architecture's pkg-config
# files name its own library.
step "korvid-dev amd64 and i386"
dpkg_in_root --add-architecture i386
dpkg_in_root -i /debs/korvid-dev_"${version}"_i386.deb
[ "$(status_of korvid-dev:i386)" = "ii $version" ] || fail "korvid-dev:i386: $(status_of korvid-dev:i386)"
for pair in x86_64-linux-gnu:ELF64 i386-linux-gnu:ELF32; do
  t=${pair%:*}
  # The files name the prefix plainly: paths inside the scratch root.
  libdir=$(PKG_CONFIG_LIBDIR=$root/usr/lib/$t/pkgconfig pkg-config --variable=libdir korvid-testhost)
  [ "$libdir" = "/usr/lib/$t" ] || fail "korvid-testhost.pc of $t names $libdir"
  readelf -h "$root$libdir/libkorvid_testhost.a" | grep -q "Class:.*${pair#*:}" ||
    fail "$libdir/libkorvid_testhost.a is not ${pair#*:}"
done
# The 32-bit inspector beside the 64-bit core: the core's qorb-inspect
# refuses a 32-bit plugin and names the inspector that takes it.
cp "$work/x/korvid-examples-i386/usr/lib/korvid/examples/producer.so" "$root/tmp/producer32.so"
status=0
in_root qorb-inspect /tmp/producer32.so > "$work/inspect" 2>&1 || status=$?
[ "$status" -eq 2 ] &&
  grep -qF '; inspect it with /usr/lib/i386-linux-gnu/korvid/qorb-inspect' "$work/inspect" ||
  { cat "$work/inspect" >&2; fail "qorb-inspect on a 32-bit plugin: status $status"; }
in_root /usr/lib/i386-linux-gnu/korvid/qorb-inspect /tmp/producer32.so > "$work/inspect" 2>&1 &&
  grep -qxF 'plugin /tmp/producer32.so: accepted' "$work/inspect" ||
  { cat "$work/inspect" >&2; fail "the i386 qorb-inspect"; }
rm "$root/tmp/producer32.so"
dpkg_in_root --purge korvid-dev:i386
[ -f "$root/usr/include/korvid/plugin_interface.h" ] || fail "the shared header went with korvid-dev:i386"
[ ! -e "$root/usr/lib/i386-linux-gnu/pkgconfig/korvid-plugin.pc" ] || fail "korvid-dev:i386 left files"

# ---- The installed core ------------------------------------------------------
step "the installed core"
# The event logger enabled as the guide says, and the core run as the
# service runs it.
ln -s ../examples/event_logger.so "$root/usr/lib/korvid/plugins/event_logger.so"
snapshot "$work/before-run"
# qorb-inspect looks at the installed plugins folder by default.
in_root qorb-inspect > "$work/inspect" 2>&1 &&
  grep -qxF 'plugin /usr/lib/korvid/plugins/event_logger.so: accepted' "$work/inspect" ||
  { cat "$work/inspect" >&2; fail "qorb-inspect"; }
before=$(stat -c '%i %Y.%y' "$root/etc/korvid/core.xml")
run_service 'Filename="event_logger.so"'
grep -qxF 'event_logger: Close' "$work/core.out" || { cat "$work/core.out" >&2; fail "no Close"; }
# Nothing under /usr changed, and the setting, read through the link, was
# left alone: it holds the core's own form already.
changes_since "$work/before-run" | grep . && fail "the run changed the paths above"
[ -L "$root/usr/lib/korvid/core.xml" ] || fail "the run replaced the core.xml link"
[ "$(stat -c '%i %Y.%y' "$root/etc/korvid/core.xml")" = "$before" ] ||
  fail "the core rewrote core.xml, which held its own form"
in_root dpkg --verify korvid korvid-examples korvid-video korvid-dev > "$work/verify" 2>&1 ||
  { cat "$work/verify" >&2; fail "dpkg --verify after the run"; }
[ ! -s "$work/verify" ] || { cat "$work/verify" >&2; fail "installed files changed"; }
rm "$root/usr/lib/korvid/plugins/event_logger.so"

# The camera and the recorder enabled as the guide says: a clip made here
# is recorded by the service's user into the state folder, and the
# recording decodes.
step "the camera and the recorder"
ln -s ../examples/camera.so "$root/usr/lib/korvid/plugins/camera.so"
ln -s ../examples/recorder.so "$root/usr/lib/korvid/plugins/recorder.so"
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -c:v libx264 \
  -pix_fmt yuv420p "$root/var/lib/korvid/clip.mp4" || fail "no clip"
echo "input = door /var/lib/korvid/clip.mp4" > "$root/etc/korvid/camera.conf"
run_service 'recorder: door: the stream ended: end of input'
recording=$(find "$root/var/lib/korvid/recordings/door" -name 'door-*.mp4')
[ -n "$recording" ] && [ "$(stat -c %u "$recording")" = "$uid" ] ||
  { cat "$work/core.out" >&2; fail "no recording of the service's own"; }
ffmpeg -nostdin -v error -i "$recording" -f null - || fail "the recording does not decode"
rm -r "$root/var/lib/korvid/recordings" "$root/var/lib/korvid/clip.mp4" "$root/etc/korvid/camera.conf" \
  "$root/usr/lib/korvid/plugins/camera.so" "$root/usr/lib/korvid/plugins/recorder.so"

# ---- One core per installation ------------------------------------------------
step "one core per installation"
# The installed core's lock is in /var/lib/korvid whoever starts it: the
# default unit's core (korvid, in the foreground), the forking unit's (root,
# a daemon) and cores started by hand exclude each other, in either order.
# Each first core is started with setpriv, so that its PID is known; the
# guide's runuser is among the refused ones. 20 s of slack for each start.
cat > "$root/tmp/one-core.sh" <<'SCRIPT'
started() {
  for _ in $(seq 200); do grep -q 'Successfully started' "$1" && return 0; sleep 0.1; done
  cat "$1"; return 1
}
refused() {
  status=0
  "$@" < /dev/null > /tmp/refused 2>&1 || status=$?
  if [ "$status" -ne 255 ] || ! grep -qF 'Korvid is already running.  Stop Korvid first.' /tmp/refused; then
    echo "not refused (status $status): $*"; cat /tmp/refused; exit 1
  fi
}
setpriv --reuid=korvid --regid=korvid --init-groups /usr/lib/korvid/qorbserver -f \
  < /dev/null > /tmp/first 2>&1 &
first=$!
started /tmp/first || exit 1
refused /usr/lib/korvid/qorbserver
refused qorbserver -d
refused runuser -u korvid -- qorbserver -f
kill -TERM "$first"
wait "$first" || { echo "the korvid core exited with $?"; exit 1; }

/usr/lib/korvid/qorbserver < /dev/null > /tmp/daemon 2>&1 || { cat /tmp/daemon; exit 1; }
refused runuser -u korvid -- /usr/lib/korvid/qorbserver -f
refused qorbserver -u korvid -d
kill -TERM "$(cat /run/qorbserver.pid)"
# The daemon is no child of this shell: its PID file tells when it is done.
for _ in $(seq 200); do [ -e /run/qorbserver.pid ] || exit 0; sleep 0.1; done
echo "the daemon did not stop"; exit 1
SCRIPT
in_root sh /tmp/one-core.sh > "$work/one-core.log" 2>&1 ||
  { cat "$work/one-core.log" >&2; fail "two cores of one installation"; }
rm "$root/tmp/one-core.sh" "$root/tmp/first" "$root/tmp/refused" "$root/tmp/daemon"

# ---- Upgrade -------------------------------------------------------------------
step "upgrade to $next"
# The operator's setting survives an upgrade, without a question. A core
# that the operator started by hand runs the old executable on; the upgrade
# names it.
sed -i 's/Throttling="1"/Throttling="0"/' "$root/etc/korvid/core.xml"
: > "$root/run/fake-systemd/log"
cat > "$root/tmp/upgrade.sh" <<SCRIPT
setpriv --reuid=korvid --regid=korvid --init-groups /usr/lib/korvid/qorbserver -f \\
  < /dev/null > /tmp/hand 2>&1 &
hand=\$!
for _ in \$(seq 200); do grep -q 'Successfully started' /tmp/hand && break; sleep 0.1; done
echo "hand-started core: PID \$hand"
status=0
dpkg -i /debs/korvid_${next}_amd64.deb /debs/korvid-examples_${next}_amd64.deb \\
  /debs/korvid-video_${next}_amd64.deb /debs/korvid-dev_${next}_amd64.deb || status=\$?
kill -TERM \$hand
wait \$hand || status=1
exit \$status
SCRIPT
in_root sh /tmp/upgrade.sh > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "upgrade"; }
rm "$root/tmp/upgrade.sh" "$root/tmp/hand"
hand=$(sed -n 's/^hand-started core: PID //p' "$work/dpkg.log")
grep -qxF "korvid: qorbserver (PID $hand) still runs the replaced /usr/lib/korvid/qorbserver: stop it and start it again to run the new version." \
  "$work/dpkg.log" || { cat "$work/dpkg.log" >&2; fail "the upgrade did not name the core that runs the old executable"; }
for p in korvid korvid-examples korvid-video korvid-dev; do
  [ "$(status_of $p)" = "ii $next" ] || fail "$p: $(status_of $p)"
done
grep -q 'Throttling="0"' "$root/etc/korvid/core.xml" || fail "the upgrade replaced the operator's core.xml"
# korvid-dev of another architecture goes beside it only at the same version.
if in_root dpkg -i /debs/korvid-dev_"${version}"_i386.deb > "$work/dpkg.log" 2>&1; then
  fail "korvid-dev:i386 $version installed beside korvid-dev:amd64 $next"
fi
grep -q 'korvid-dev' "$work/dpkg.log" || { cat "$work/dpkg.log" >&2; fail "dpkg -i korvid-dev:i386"; }
in_root dpkg --remove korvid-dev:i386 > /dev/null 2>&1 || true
[ "$(service_calls)" = "--quiet --system restart qorbserver.service" ] ||
  fail "service calls on upgrade: $(service_calls)"

# Where systemd is not running, configuring says so and how to start the
# core, asks nothing of systemctl, and makes the state folder and the lock
# again.
step "a host without systemd"
rm -r "$root/run/systemd/system" "$root/var/lib/korvid"
: > "$root/run/fake-systemd/log"
in_root dpkg-reconfigure korvid > "$work/reconfigure.log" 2>&1 ||
  { cat "$work/reconfigure.log" >&2; fail "dpkg-reconfigure korvid"; }
grep -qxF 'korvid: systemd is not running, so qorbserver.service was not started.' \
  "$work/reconfigure.log" && grep -qF "'runuser -u korvid -- qorbserver -f'" "$work/reconfigure.log" ||
  { cat "$work/reconfigure.log" >&2; fail "no word that systemd is not running"; }
[ -z "$(service_calls)" ] || fail "service calls without systemd: $(service_calls)"
for path in /var/lib/korvid:755 /var/lib/korvid/Korvid:640; do
  [ "$(stat -c '%u:%g %a' "$root${path%:*}")" = "$uid:$gid ${path#*:}" ] ||
    fail "${path%:*} after the reconfigure: $(stat -c '%u:%g %a' "$root${path%:*}")"
done
mkdir -p "$root/run/systemd/system"

# An operator's broken setting: the service keeps it as core.xml.bad and
# goes on with the default, which is the package's file again.
step "a broken core.xml"
printf '<Qorb Delta="0"><Memory' > "$root/etc/korvid/core.xml"
run_service 'core.xml.bad'
grep -qF 'settings file /etc/korvid/core.xml: ' "$work/core.out" ||
  { cat "$work/core.out" >&2; fail "the warning does not name /etc/korvid/core.xml"; }
cmp -s "$root/etc/korvid/core.xml.bad" <(printf '<Qorb Delta="0"><Memory') || fail "core.xml.bad"
# Rewritten by the service's user, and still root:korvid 0664.
[ "$(stat -c '%u:%g %a' "$root/etc/korvid/core.xml")" = "0:$gid 664" ] ||
  fail "core.xml after the rewrite: $(stat -c '%u:%g %a' "$root/etc/korvid/core.xml")"
in_root dpkg --verify korvid > "$work/verify" 2>&1 && [ ! -s "$work/verify" ] ||
  { cat "$work/verify" >&2; fail "core.xml is not the default after the broken one"; }

# ---- Remove and purge ------------------------------------------------------------
step "remove"
: > "$root/run/fake-systemd/log"
dpkg_in_root -r korvid-examples korvid-video korvid-dev korvid
[ "$(service_calls)" = "stop qorbserver-forking.service
stop qorbserver.service" ] || fail "service calls on remove: $(service_calls)"
# Remove keeps the configuration (the setting and the operator's old file,
# the units' enablement) and the state; the programs are gone.
[ "$(status_of korvid)" = "rc $next" ] || fail "korvid after remove: $(status_of korvid)"
expect_changes "$work/before" "after remove" <<'EOF'
+./etc/korvid
+./etc/korvid/core.xml
+./etc/korvid/core.xml.bad
+./etc/systemd/system/multi-user.target.wants
+./etc/systemd/system/multi-user.target.wants/qorbserver.service
+./var/lib/korvid
+./var/lib/korvid/Korvid
+./var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants
+./var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/qorbserver.service
+./var/lib/systemd/deb-systemd-helper-enabled/qorbserver-forking.service.dsh-also
+./var/lib/systemd/deb-systemd-helper-enabled/qorbserver.service.dsh-also
EOF

step "purge"
dpkg_in_root --purge korvid
[ -z "$(status_of korvid)" ] || [ "$(status_of korvid)" = "un " ] || fail "korvid after purge: $(status_of korvid)"
# Purge leaves no path behind; only the user stays, as files elsewhere
# (recordings) may still belong to it.
grep -q '^korvid:' "$root/etc/passwd" || fail "purge removed the korvid user"
expect_changes "$work/before" "after purge" < /dev/null

# Installed again after the purge, with the user still there: the state
# folder and the lock are made again, and the core takes the lock.
step "install again after the purge"
dpkg_in_root -i /debs/korvid_"${version}"_amd64.deb
for path in /var/lib/korvid:755 /var/lib/korvid/Korvid:640; do
  [ "$(stat -c '%u:%g %a' "$root${path%:*}")" = "$uid:$gid ${path#*:}" ] ||
    fail "${path%:*} after installing again: $(stat -c '%u:%g %a' "$root${path%:*}" 2>&1)"
done
run_service 'Successfully started'
dpkg_in_root --purge korvid
expect_changes "$work/before" "after the second purge" < /dev/null
echo "PASS"
