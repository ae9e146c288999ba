#!/bin/bash
# The Debian package: build it with CPack, install it with dpkg into a scratch
# root, check that the files are where the unit and the documentation say,
# run the core and qorb-inspect from there, and remove the package again.
#
# usage: package_test.sh BUILD_DIR        Exit 77: no core to package yet.
set -euo pipefail

build=$1
work=$(mktemp -d /tmp/korvid-package-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

if ! grep -q 'qorbserver' "$build/cmake_install.cmake" 2>/dev/null; then
  echo "SKIP: the build has no qorbserver to package yet"
  exit 77
fi

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/pkg" > "$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack"; }
deb=$(find "$work/pkg" -maxdepth 1 -name 'korvid_*.deb')
[ -n "$deb" ] || fail "no korvid_*.deb"
[ "$(dpkg-deb -f "$deb" Package)" = korvid ] || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libwxbase3.2 libdaemon0 libtinyxml; do
  case "$depends" in *"$lib"*) ;; *) fail "Depends lacks $lib: $depends" ;; esac
done

# A scratch root with an empty dpkg database. The package has no maintainer
# scripts; its dependencies are those of the machine, not of the scratch root.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --force-depends --force-architecture --force-not-root \
  -i "$deb" > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i"; }

usr=$root/usr
[ -x "$usr/lib/korvid/qorbserver" ] || fail "no /usr/lib/korvid/qorbserver"
[ -d "$usr/lib/korvid/plugins" ] || fail "no /usr/lib/korvid/plugins/"
[ -z "$(ls -A "$usr/lib/korvid/plugins")" ] || fail "plugins/ is not empty"
for f in bin/qorbserver bin/qorb-inspect include/korvid/plugin_interface.h \
         include/korvid/korvid_testhost.h lib/libkorvid_testhost.a \
         lib/pkgconfig/korvid-plugin.pc lib/pkgconfig/korvid-testhost.pc \
         lib/cmake/KorvidPlugin/KorvidPluginConfig.cmake \
         share/korvid/examples/event_logger.so share/korvid/examples/event_logger.c \
         share/korvid/examples/CMakeLists.txt lib/systemd/system/qorbserver.service; do
  [ -e "$usr/$f" ] || fail "no /usr/$f"
done
unit=$usr/lib/systemd/system/qorbserver.service
for line in 'Type=forking' 'ExecStart=/usr/lib/korvid/qorbserver' 'PIDFile=/run/qorbserver.pid'; do
  grep -qx -- "$line" "$unit" || fail "unit lacks $line"
done

# The core from its installed place, with the event logger the operator
# copied in; then qorb-inspect on the same file.
cp "$usr/share/korvid/examples/event_logger.so" "$usr/lib/korvid/plugins/"
mkdir "$work/home"
status=0
echo | HOME=$work/home "$usr/bin/qorbserver" -d > "$work/out" 2>&1 || status=$?
[ "$status" -eq 0 ] || { cat "$work/out" >&2; fail "core exit status $status"; }
grep -qF 'event_logger: IOCTL kind 2: routed to every plugin but the source' "$work/out" &&
  grep -qF 'Filename="event_logger.so"' "$work/out" || { cat "$work/out" >&2; fail "no status document"; }
[ -f "$usr/lib/korvid/core.xml" ] || fail "core.xml not written beside the executable"
"$usr/bin/qorb-inspect" "$usr/lib/korvid/plugins/event_logger.so" > "$work/inspect" ||
  { cat "$work/inspect" >&2; fail "qorb-inspect"; }

# Removal takes every packaged file; what the operator added stays theirs.
rm "$usr/lib/korvid/plugins/event_logger.so" "$usr/lib/korvid/core.xml"
dpkg --root="$root" --force-not-root -r korvid > "$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; fail "dpkg -r"; }
[ ! -e "$usr/lib/korvid" ] || fail "/usr/lib/korvid left after removal"
[ ! -e "$usr/bin/qorbserver" ] || fail "/usr/bin/qorbserver left after removal"
echo "PASS"
