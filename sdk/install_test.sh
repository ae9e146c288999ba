#!/bin/bash
# A plugin author's view of an installed SDK: install the build into a scratch
# prefix, build the installed examples out of tree with find_package, build a
# plugin and its unit test with pkg-config, then load them all into the
# installed core in console mode and check what it prints.
#
# usage: install_test.sh BUILD_DIR [COMPILER_FLAGS]
#   COMPILER_FLAGS go to every compile and link (-m32 for the 32-bit build,
#   the sanitizer flags for a sanitizer build). Exit 77: no core to run yet.
set -euo pipefail

build=$1
flags=${2:-}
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

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" > /dev/null

# 1. The installed examples, with find_package(KorvidPlugin).
cmake -S "$prefix/share/korvid/examples" -B "$work/examples" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_MODULE_LINKER_FLAGS="$flags" > /dev/null
cmake --build "$work/examples" > /dev/null
for so in event_logger producer consumer; do
  [ -f "$work/examples/$so.so" ] || fail "examples: $so.so not built"
done

# 2. A plugin with pkg-config korvid-plugin, and its unit test with
#    pkg-config korvid-testhost.
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name korvid-plugin.pc | head -n 1)")
cat > "$work/hello.c" <<'EOF'
#include <stdio.h>
#include "plugin_interface.h"
KORVID_EXPORT int Load(LoadParams* params, PluginInfo* info) {
  (void)params;
  info->pluginId = 0x7001;
  return 0;
}
KORVID_EXPORT int Open(OpenRequest* request, OpenReply* reply) {
  (void)request; (void)reply;
  printf("hello: opened\n");
  fflush(stdout);
  return 0;
}
EOF
cat > "$work/hello_test.cc" <<'EOF'
#include <stdio.h>
#include "korvid_testhost.h"
int main(int argc, char** argv) {
  korvid::TestHost host;
  if (argc != 2 || !host.LoadLibrary(argv[1])) return 2;
  if (host.Load() != 0 || host.Info().pluginId != 0x7001 || host.Open() != 0) return 1;
  return host.Exports("Close") ? 1 : 0;
}
EOF
# shellcheck disable=SC2046,SC2086
cc $flags -shared -fPIC -fvisibility=hidden $(pkg-config --cflags korvid-plugin) \
  "$work/hello.c" -o "$work/hello.so"
# shellcheck disable=SC2046,SC2086
c++ $flags -std=c++17 "$work/hello_test.cc" $(pkg-config --cflags --libs korvid-testhost) \
  -o "$work/hello_test"
"$work/hello_test" "$work/hello.so" > /dev/null || fail "hello_test failed"

# 3. All of them in the installed core, started through bin/qorbserver.
if [ ! -x "$prefix/bin/qorbserver" ]; then
  echo "SKIP: the build has no qorbserver to install yet"
  exit 77
fi
exe=$(find "$prefix" -path '*/korvid/qorbserver' -type f)
plugins=$(dirname "$exe")/plugins
[ -d "$plugins" ] || fail "no plugins folder beside $exe"
cp "$work"/examples/*.so "$work/hello.so" "$plugins/"
mkdir "$work/home"
mkfifo "$work/in"
HOME=$work/home "$prefix/bin/qorbserver" -d < "$work/in" > "$work/out" 2>&1 &
core_pid=$!
exec 3> "$work/in"
# The consumer's stream of five frames runs through the real bus under flow
# control; wait for its end (20 s of slack for a loaded machine).
for _ in $(seq 200); do
  grep -q 'consumer: got "frame 5 of 5"' "$work/out" && grep -q 'hello: opened' "$work/out" && break
  kill -0 "$core_pid" 2>/dev/null || break
  sleep 0.1
done
echo >&3
exec 3>&-
status=0
wait "$core_pid" || status=$?
core_pid=

[ "$status" -eq 0 ] || fail "core exit status $status"
for expected in \
  'starting the core...' \
  'hello: opened' \
  'event_logger: Open' \
  'status document: "<?xml ?><Qorb Delta="0"><Modules>' \
  'Filename="hello.so"' \
  'Filename="consumer.so"' \
  'settings document' \
  'consumer: got "frame 1 of 5"' \
  'consumer: got "frame 5 of 5"' \
  'stopping the core...' \
  'event_logger: Close' \
  'event_logger: Unload'; do
  grep -qF -- "$expected" "$work/out" || fail "missing in the core's output: $expected"
done
echo "PASS"
