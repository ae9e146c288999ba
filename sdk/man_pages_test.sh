#!/bin/bash
# The man pages: mandoc finds nothing to warn about, and each documents every
# option that its program's --help lists.
#
# usage: man_pages_test.sh MAN_DIR QORBSERVER QORB_INSPECT
set -euo pipefail

man=$1
status=0
mandoc -T lint -W warning "$man/qorbserver.8" "$man/qorb-inspect.1" 2>&1 |
  grep -v 'mandoc.db' && status=1

# "-d, --debug", "--verbose", "-h" in a --help text -> "Fl d", "Fl Fl debug" in mdoc.
check() {  # page, program
  local page=$1 options option
  shift
  options=$("$@" --help 2>&1 | grep -oE '(^|[ ,\[])--?[a-zA-Z][a-zA-Z-]*' | tr -d ' ,[' | sort -u) || true
  [ -n "$options" ] || { echo "FAIL: no options in $* --help" >&2; status=1; return; }
  for option in $options; do
    case "$option" in
      --*) grep -qE "Fl Fl ${option#--}([^a-z-]|$)" "$page" ;;
      -*) grep -qE "Fl ${option#-}([^a-zA-Z]|$)" "$page" ;;
    esac || { echo "FAIL: $(basename "$page") does not document $option" >&2; status=1; }
  done
}
check "$man/qorbserver.8" "$2"
check "$man/qorb-inspect.1" "$3"
[ "$status" -eq 0 ] && echo PASS
exit "$status"
