#!/bin/bash
# Compiles a plugin that uses every helper of the plugin header with gcc and
# clang, as C99, C11 and C17 and as C++11 to C++20, with the warnings plugin
# authors turn on, every warning an error. Also links it once per language
# and checks that the entry points are exported unmangled.
#
# usage: header_check.sh INCLUDE_DIR [EXTRA_FLAGS]   (-m32 in the 32-bit build)
set -euo pipefail

include=$1
extra=${2:-}
here=$(dirname "$0")
work=$(mktemp -d /tmp/korvid-header-check.XXXXXX)
trap 'rm -rf "$work"' EXIT

common=(-Wall -Wextra -pedantic -Wcast-qual -Wconversion -Wsign-conversion -Wshadow -Wundef
        -Werror -fPIC -I"$include")
c_only=()
cxx_only=(-Wold-style-cast -Wzero-as-null-pointer-constant)
failed=0
compile() {  # compiler, language, standard, extra flags...
  local cc=$1 lang=$2 std=$3
  shift 3
  # shellcheck disable=SC2086
  if ! "$cc" $extra -x "$lang" -std="$std" "${common[@]}" "$@" -c "$here/sample_plugin.c" \
      -o "$work/sample.o" 2> "$work/log"; then
    echo "FAIL: $cc -std=$std" >&2
    sed 's/^/  /' "$work/log" >&2
    failed=1
  fi
}

for cc in gcc clang; do
  for std in c99 c11 c17; do compile "$cc" c "$std" "${c_only[@]}"; done
done
compile g++ c++ c++11 "${cxx_only[@]}" -Wuseless-cast
compile g++ c++ c++14 "${cxx_only[@]}" -Wuseless-cast
compile g++ c++ c++17 "${cxx_only[@]}" -Wuseless-cast
compile g++ c++ c++20 "${cxx_only[@]}" -Wuseless-cast
for std in c++11 c++14 c++17 c++20; do compile clang++ c++ "$std" "${cxx_only[@]}"; done
[ "$failed" -eq 0 ] || exit 1

# Built as C and as C++, the plugin exports Load, Read and Write by their
# plain names (the header declares them extern "C") and nothing else.
for lang in c c++; do
  # shellcheck disable=SC2086
  gcc $extra -x "$lang" -shared -fPIC -fvisibility=hidden -I"$include" \
    "$here/sample_plugin.c" -o "$work/sample.so"
  exports=$(nm -D --defined-only "$work/sample.so" | awk '$2 == "T" { print $3 }' | sort | tr '\n' ' ')
  [ "$exports" = "Load Read Write " ] || { echo "FAIL: $lang exports: $exports" >&2; exit 1; }
done
echo "PASS"
