#!/bin/bash
# Builds the Debian packages that the package tests install, once for all of
# them: each SET is the tree's version (v1, from debian/changelog) or the
# next one (v2: the last number after the dash plus one) for one
# architecture (amd64, i386), e.g. "v1-amd64 v2-i386". The packages go to
# OUT/v1 and OUT/v2. Both architectures of one version are built by one
# scripts/package --both, as korvid-dev of the two installs side by side only
# when they are the same build; the build folders (OUT/build/native,
# OUT/build/i386) are kept, so the second version builds incrementally.
#
# A set that was built from the same files (those scripts/package copies,
# by their contents) is not built again, so tests that run one after the
# other, or at once (the folder is locked while one builds), share one
# build.
#
# usage: build_packages.sh SOURCE_DIR OUT JOBS SET...
set -euo pipefail

src=$(cd "$1" && pwd)
out=$2
jobs=$3
shift 3
mkdir -p "$out"
out=$(cd "$out" && pwd)

version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
next=${version%-*}-$((${version##*-} + 1))

# What the packages are built from: every file scripts/package copies, with
# its contents. Outside a git checkout nothing says so, and every set is built.
if git -C "$src" rev-parse --is-inside-work-tree > /dev/null 2>&1; then
  tree=$(cd "$src" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -f "$f" ] && printf '%s\0' "$f"; done |
    xargs -0 -r sha256sum | sha256sum | cut -c1-64)
else
  tree=unknown-$$
fi

exec 9> "$out/.lock"
flock 9
for v in v1 v2; do
  arches=()
  for arch in amd64 i386; do
    for set in "$@"; do
      case "$set" in
        v[12]-amd64 | v[12]-i386) ;;
        *) echo "build_packages: unknown set $set" >&2; exit 2 ;;
      esac
      [ "$set" = "$v-$arch" ] && [ "$(cat "$out/$set.built" 2> /dev/null)" != "$tree" ] && arches+=("$arch")
    done
  done
  [ ${#arches[@]} -gt 0 ] || continue
  as=$version
  args=(--jobs "$jobs")
  if [ "$v" = v2 ]; then
    as=$next
    args+=(--version "$next")
  fi
  case "${arches[*]}" in
    "amd64 i386") args+=(--both --work "$out/build") ;;
    amd64) args+=(--work "$out/build/native") ;;
    i386) args+=(--i386 --work "$out/build/i386") ;;
  esac
  for arch in "${arches[@]}"; do
    rm -f "$out/$v-$arch.built" "$out/$v"/*_"${as}_$arch".*
  done
  echo "--- build $as (${arches[*]})"
  "$src/scripts/package" "${args[@]}" "$out/$v" > "$out/$v.log" 2>&1 ||
    { cat "$out/$v.log" >&2; echo "FAIL: scripts/package ${args[*]} $out/$v" >&2; exit 1; }
  for arch in "${arches[@]}"; do echo "$tree" > "$out/$v-$arch.built"; done
done
