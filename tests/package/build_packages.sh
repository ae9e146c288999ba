#!/bin/bash
# Builds the Debian packages that the package tests install, once for all of
# them: each SET is the tree's version (v1, from debian/changelog) or the
# next one (v2: the last number after the dash plus one) for one
# architecture (amd64, i386), e.g. "v1-amd64 v2-i386". The packages go to
# OUT/v1 and OUT/v2; each architecture's build folder (OUT/build-ARCH) is
# kept, so the second version builds incrementally.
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
for set in "$@"; do
  case "$set" in
    v1-amd64 | v1-i386) v=v1 as=$version args=() ;;
    v2-amd64 | v2-i386) v=v2 as=$next args=(--version "$next") ;;
    *) echo "build_packages: unknown set $set" >&2; exit 2 ;;
  esac
  arch=${set#*-}
  stamp=$out/$set.built
  [ "$(cat "$stamp" 2>/dev/null)" = "$tree" ] && continue
  rm -f "$stamp" "$out/$v"/*_"$as"_"$arch".deb
  args+=(--jobs "$jobs" --work "$out/build-$arch")
  [ "$arch" = i386 ] && args+=(--i386)
  echo "--- build $as ($arch)"
  "$src/scripts/package" "${args[@]}" "$out/$v" > "$out/$set.log" 2>&1 ||
    { cat "$out/$set.log" >&2; echo "FAIL: scripts/package ${args[*]} $out/$v" >&2; exit 1; }
  echo "$tree" > "$stamp"
done
