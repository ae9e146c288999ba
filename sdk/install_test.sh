#!/bin/bash
# A plugin author's view of an installed SDK: install the build into a scratch
# prefix; build the installed examples with find_package and
# korvid_add_plugin; build an out-of-tree plugin with each include spelling,
# through pkg-config and through korvid_add_plugin, and its unit tests with
# the test host; build the plugin guide's first plugin as the guide says;
# build a new author's recorder (C) and monitor (C++) of sdk/author/ with the
# installed CMake package and run their unit tests, and build them again
# with the guide's pkg-config lines; build a 32-bit plugin with the installed
# toolchain file; load them all into the installed core in console mode, with
# their settings files in the core's settings folder, and check what it
# prints and what the recorder wrote; then inspect the installed plugins
# folder with the installed qorb-inspect.
#
# usage: install_test.sh BUILD_DIR [COMPILER_FLAGS]
#   COMPILER_FLAGS: -m32 for the 32-bit build (whose CMake builds then use
#   the installed toolchain file), the sanitizer flags for a sanitizer build.
#   Exit 77: no core to run yet.
set -euo pipefail

build=$1
flags=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/korvid-install-test.XXXXXX)
core_pid=
cleanup() {
  [ -n "$core_pid" ] && kill "$core_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/out" ] && sed 's/^/  core: /' "$work/out" >&2
  exit 1
}
quiet() {  # runs a command, showing its output only when it fails
  "$@" > "$work/log" 2>&1 || { cat "$work/log" >&2; fail "$*"; }
}

prefix=$work/prefix
quiet cmake --install "$build" --prefix "$prefix"
if [ ! -x "$prefix/bin/qorbserver" ]; then
  echo "SKIP: the build has no qorbserver to install yet"
  exit 77
fi
for f in share/doc/korvid/writing-plugins.md share/doc/korvid/operating.md \
         share/man/man8/qorbserver.8 share/man/man1/qorb-inspect.1; do
  [ -f "$prefix/$f" ] || fail "not installed: $f"
done
exe=$(find "$prefix" -path '*/korvid/qorbserver' -type f)
plugins=$(dirname "$exe")/plugins
[ -d "$plugins" ] || fail "no plugins folder beside $exe"
package=$(dirname "$(find "$prefix" -name KorvidPluginConfig.cmake | head -n 1)")
toolchain=$package/i386-toolchain.cmake
[ -f "$toolchain" ] || fail "no i386-toolchain.cmake in $package"
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name korvid-plugin.pc | head -n 1)")

# CMake builds for this build's architecture: the 32-bit build uses the
# installed toolchain file, the others pass their flags on.
case " $flags " in
  *" -m32 "*) cmake_arch=(--toolchain "$toolchain") ;;
  *) cmake_arch=(-DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags"
                 -DCMAKE_MODULE_LINKER_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags") ;;
esac
configure() {  # source, build folder, extra arguments...
  local source=$1 binary=$2
  shift 2
  quiet cmake -S "$source" -B "$binary" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" "$@"
  quiet cmake --build "$binary"
}

# 1. The installed examples, with find_package(KorvidPlugin), installed into
#    KORVID_PLUGIN_DIR.
configure "$prefix/share/korvid/examples" "$work/examples" "${cmake_arch[@]}"
quiet cmake --install "$work/examples"
for so in event_logger producer consumer camera recorder; do
  [ -f "$plugins/$so.so" ] || fail "examples: $so.so not installed into $plugins"
done

# 2. One plugin source, both include spellings, through pkg-config and
#    through korvid_add_plugin; each build has an identifier of its own.
mkdir "$work/hello"
cat > "$work/hello/hello.c" <<'EOF'
#include <stdio.h>
#ifdef HELLO_ANGLE
#include <korvid/plugin_interface.h>
#else
#include "plugin_interface.h"
#endif
KORVID_EXPORT int Load(LoadParams* params, PluginInfo* info) {
  (void)params;
  info->pluginId = HELLO_ID;
  KorvidSubscribeQueued(info, KORVID_CLASS_40, KORVID_CODE_TEXT);
  return 0;
}
KORVID_EXPORT int Open(OpenRequest* request, OpenReply* reply) {
  (void)request;
  (void)reply;
  printf("hello 0x%x: opened, %d-bit\n", HELLO_ID, (int)sizeof(void*) * 8);
  fflush(stdout);
  return 0;
}
EOF
cat > "$work/hello/hello_test.cc" <<'EOF'
#include <stdlib.h>
#include "korvid_testhost.h"
int main(int argc, char** argv) {
  korvid::TestHost host;
  if (argc != 3 || !host.LoadLibrary(argv[1])) return 2;
  if (host.Load() != 0 || host.Info().pluginId != strtoul(argv[2], nullptr, 0)) return 1;
  if (host.Info().masks[KorvidClassIndex(KORVID_CLASS_40)] != KorvidQueuedKey(KORVID_CODE_TEXT)) return 1;
  return host.Open() == 0 && !host.Exports("Close") ? 0 : 1;
}
EOF
cat > "$work/hello/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(hello C CXX)
find_package(KorvidPlugin REQUIRED)
korvid_add_plugin(hello_quote_cmake hello.c)
target_compile_definitions(hello_quote_cmake PRIVATE HELLO_ID=0x7103)
korvid_add_plugin(hello_angle_cmake SOURCES hello.c)
target_compile_definitions(hello_angle_cmake PRIVATE HELLO_ID=0x7104 HELLO_ANGLE)
install(TARGETS hello_quote_cmake hello_angle_cmake LIBRARY DESTINATION ${KORVID_PLUGIN_DIR})
file(WRITE ${CMAKE_BINARY_DIR}/plugindir.txt "${KORVID_PLUGIN_DIR}")
# The test host is there for builds of the SDK's own word size only.
if(TARGET Korvid::testhost)
  add_executable(hello_test hello_test.cc)
  set_target_properties(hello_test PROPERTIES CXX_STANDARD 17)
  target_link_libraries(hello_test PRIVATE Korvid::testhost)
endif()
EOF
# shellcheck disable=SC2046,SC2086
quiet cc $flags -shared -fPIC -fvisibility=hidden $(pkg-config --cflags korvid-plugin) \
  -DHELLO_ID=0x7101 "$work/hello/hello.c" -o "$plugins/hello_quote_pc.so"
# shellcheck disable=SC2046,SC2086
quiet cc $flags -shared -fPIC -fvisibility=hidden $(pkg-config --cflags korvid-plugin) \
  -DHELLO_ID=0x7102 -DHELLO_ANGLE "$work/hello/hello.c" -o "$plugins/hello_angle_pc.so"
configure "$work/hello" "$work/hello-build" "${cmake_arch[@]}"
quiet cmake --install "$work/hello-build"

# Both tools name the installed core's plugins folder.
real_plugins=$(realpath "$plugins")
[ "$(realpath "$(pkg-config --variable=plugindir korvid-plugin)")" = "$real_plugins" ] ||
  fail "pkg-config plugindir: $(pkg-config --variable=plugindir korvid-plugin)"
[ "$(realpath "$(cat "$work/hello-build/plugindir.txt")")" = "$real_plugins" ] ||
  fail "KORVID_PLUGIN_DIR: $(cat "$work/hello-build/plugindir.txt")"

# The unit tests, against the test host through pkg-config and through CMake.
# shellcheck disable=SC2046,SC2086
quiet c++ $flags -std=c++17 "$work/hello/hello_test.cc" $(pkg-config --cflags --libs korvid-testhost) \
  -o "$work/hello_test"
quiet "$work/hello_test" "$plugins/hello_quote_pc.so" 0x7101
[ -x "$work/hello-build/hello_test" ] || fail "Korvid::testhost missing from find_package"
quiet "$work/hello-build/hello_test" "$plugins/hello_angle_cmake.so" 0x7104

# 2b. The guide's first plugin, from the installed guide, built with the
#     guide's pkg-config line.
python3 - "$prefix/share/doc/korvid/writing-plugins.md" > "$work/first.c" <<'EOF'
import re, sys
text = open(sys.argv[1]).read()
section = text[text.index("## A first plugin"):]
print(re.search(r"^```c\n(.*?)^```", section, re.S | re.M).group(1), end="")
EOF
# shellcheck disable=SC2046,SC2086
quiet cc $flags -shared -fPIC -fvisibility=hidden $(pkg-config --cflags korvid-plugin) \
  "$work/first.c" -o "$plugins/first.so"

# 2c. A new author's recorder and monitor, from the guide alone: built with
#     the installed CMake package, unit-tested with the installed test host
#     (the recorder against the installed example producer, built from
#     KORVID_EXAMPLES_DIR), installed into the core's plugins folder, and
#     their settings files in the core's settings folder. Built again with
#     the guide's pkg-config lines, for qorb-inspect only.
cp -r "$here/author" "$work/author"
configure "$work/author" "$work/author-build" "${cmake_arch[@]}"
quiet cmake --install "$work/author-build"
[ -x "$work/author-build/author_test" ] || fail "the author's tests were not built"
quiet "$work/author-build/author_test"
settings=$(dirname "$(realpath -e "$(dirname "$exe")/core.xml")")
printf '# the recorder\nframes = 20\nfile = recording.txt\n' > "$settings/recorder.conf"
printf 'plugins = yes\n' > "$settings/monitor.conf"
mkdir "$work/state" "$work/pc"
# shellcheck disable=SC2046,SC2086
quiet cc $flags -shared -fPIC -fvisibility=hidden $(pkg-config --cflags korvid-plugin) \
  "$work/author/recorder.c" -pthread -o "$work/pc/recorder.so"
# shellcheck disable=SC2046,SC2086
quiet c++ $flags -shared -fPIC -fvisibility=hidden -fvisibility-inlines-hidden \
  $(pkg-config --cflags korvid-plugin) "$work/author/monitor.cc" -o "$work/pc/monitor.so"

# 3. A 32-bit plugin with the installed toolchain file. The 32-bit build runs
#    all of the above in its own core; a 64-bit core must pass over it, and
#    the 64-bit qorb-inspect must report it without loading it.
foreign=
case " $flags " in
  *" -m32 "*) ;;
  *)
    if echo 'int main(void) { return 0; }' | cc -m32 -x c - -o "$work/m32" 2> /dev/null; then
      configure "$work/hello" "$work/hello-32" --toolchain "$toolchain"
      [ ! -e "$work/hello-32/hello_test" ] || fail "a 32-bit build was offered the 64-bit test host"
      LC_ALL=C readelf -h "$work/hello-32/hello_quote_cmake.so" | grep -q 'Class: *ELF32' ||
        fail "the toolchain file did not build a 32-bit plugin"
      foreign=hello32.so
      cp "$work/hello-32/hello_quote_cmake.so" "$plugins/$foreign"
    else
      echo "note: no 32-bit compiler support here; the 32-bit plugin is left out"
    fi
    ;;
esac

# 4. All of them in the installed core, started through bin/qorbserver.
mkdir "$work/home"
mkfifo "$work/in"
# The state folder as an operator names it in the core's environment.
HOME=$work/home KORVID_STATE_DIR=$work/state "$prefix/bin/qorbserver" -d < "$work/in" \
  > "$work/out" 2>&1 &
core_pid=$!
exec 3> "$work/in"
# The consumer's stream of five frames and the recorder's of twenty run
# through the real bus at once, under flow control; wait for both to end
# (20 s of slack for a loaded machine).
for _ in $(seq 200); do
  grep -q 'consumer: got "frame 5 of 5"' "$work/out" && grep -q 'hello 0x7104: opened' "$work/out" &&
    grep -q 'recorder: recorded 20 of 20 frames' "$work/out" && break
  kill -0 "$core_pid" 2>/dev/null || break
  sleep 0.1
done
echo >&3
exec 3>&-
status=0
wait "$core_pid" || status=$?
core_pid=

[ "$status" -eq 0 ] || fail "core exit status $status"
bits=$(getconf LONG_BIT)
case " $flags " in *" -m32 "*) bits=32 ;; esac
expected=(
  'starting the core...'
  'event_logger: Open'
  'status document: "<?xml ?><Qorb Delta="0"><Modules>'
  'Filename="consumer.so"'
  'settings document'
  'consumer: got "frame 1 of 5"'
  'consumer: got "frame 5 of 5"'
  'stopping the core...'
  'event_logger: Close'
  'event_logger: Unload'
)
for id in 1 2 3 4; do expected+=("hello 0x710$id: opened, $bits-bit"); done
recording=$work/state/recorder/recording.txt
expected+=(
  'Info: hello: loaded, identifier 0x7001'
  'Info: hello: got code 0x00007001 from 0x00007001: "hello from Open"'
  "Info: recorder: recording 20 frames to $recording"
  "Info: recorder: recorded 20 of 20 frames to $recording"
  "Info: recorder: closed $recording after 20 frames"
  'Info: monitor: core 8.2.1.107318 with '
  'Info: monitor: plugin recorder.so: identifier 0x00007201, Open returned 0'
  'Info: monitor: memory watched: yes'
  'Info: monitor: video throttled: no'
)
[ -z "$foreign" ] || expected+=("$foreign: wrong ELF class")
for line in "${expected[@]}"; do
  grep -qF -- "$line" "$work/out" || fail "missing in the core's output: $line"
done
! grep -E 'Warning: (recorder|monitor|consumer):' "$work/out" || fail "a plugin's warning"
for i in $(seq 20); do echo "$i frame $i of 20"; done | cmp -s - "$recording" ||
  fail "the recording: $(cat "$recording")"
grep -qF 'Filename="recorder.so"' "$work/state/monitor/status.xml" ||
  fail "the monitor's status.xml: $(cat "$work/state/monitor/status.xml")"

# 5. The installed qorb-inspect on the installed plugins folder, its default.
inspect_status=0
"$prefix/bin/qorb-inspect" --json > "$work/inspect.json" 2> /dev/null || inspect_status=$?
"$prefix/bin/qorb-inspect" --json "$work/pc/recorder.so" "$work/pc/monitor.so" \
  > "$work/inspect-pc.json" 2> /dev/null || fail "qorb-inspect on the pkg-config builds"
python3 - "$work/inspect.json" "$real_plugins" "$inspect_status" "$foreign" "$work/inspect-pc.json" <<'EOF' ||
import json, sys
report = json.load(open(sys.argv[1]))
folder, status, foreign = sys.argv[2], int(sys.argv[3]), sys.argv[4]
[s] = report["sets"]
assert s["folder"] == folder, s["folder"]
names = {p["name"]: p for p in s["plugins"]}
for name in ["event_logger.so", "producer.so", "consumer.so", "hello_quote_pc.so",
             "hello_angle_pc.so", "hello_quote_cmake.so", "hello_angle_cmake.so", "first.so",
             "recorder.so", "monitor.so"]:
    assert names[name]["accepted"], (name, names[name]["reason"])
# Nothing to warn about in any of them (file ownership aside, which depends
# on who runs the test); those that take Read calls were probed.
[pc] = json.load(open(sys.argv[5]))["sets"]
for p in s["plugins"] + pc["plugins"]:
    if p["accepted"]:
        warnings = [w["text"] for w in p["warnings"] if w["id"] != "root-refuses"]
        assert not warnings, (p["file"], warnings)
for name in ["event_logger.so", "producer.so", "consumer.so", "recorder.so"]:
    assert names[name]["probe"]["returned"] == [True, True], (name, names[name]["probe"])
if foreign:
    assert names[foreign]["status"] == 2 and "built for 32-bit x86" in names[foreign]["reason"]
    assert "load" not in names[foreign], "the foreign plugin was loaded"
assert status == report["status"] == (2 if foreign else 0), (status, report["status"])
EOF
  fail "qorb-inspect on the installed plugins folder: $(cat "$work/inspect.json")"
echo "PASS"
