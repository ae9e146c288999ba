#!/bin/sh
# Stands in for systemctl in the package test's scratch root, where no
# systemd runs: it logs every call (one line: the arguments) to
# /run/fake-systemd/log, so the test sees what the maintainer scripts asked
# of the service manager, and keeps what deb-systemd-invoke asks back: a unit
# is enabled while a link to it exists in a .wants folder under
# /etc/systemd/system, and active from a start or restart until a stop.
state=/run/fake-systemd
mkdir -p "$state/active"
echo "$*" >> "$state/log"

action=
units=
for arg in "$@"; do
  case "$arg" in
    --version) echo "systemd 252 (252)"; exit 0 ;;
    --*|-*) ;;
    *) if [ -z "$action" ]; then action=$arg; else units="$units $arg"; fi ;;
  esac
done

status=0
for unit in $units; do
  case "$action" in
    is-enabled)
      if ls /etc/systemd/system/*.wants/"$unit" >/dev/null 2>&1; then
        echo enabled
      else
        echo disabled
        status=1
      fi ;;
    is-active) [ -e "$state/active/$unit" ] || status=3 ;;
    start|restart) touch "$state/active/$unit" ;;
    stop) rm -f "$state/active/$unit" ;;
  esac
done
exit "$status"
