#!/usr/bin/env bash
# make-live-root.sh [--fresh] [--discovery] ROOT [BUILD_DIR]
# A device tree (make-device-root.sh) in which the start script can run: the
# start script in opt/app/bin, and in place of the recording killall and reboot
# the live stand-ins, which act only on this tree's processes ("killall -9
# rivo.exe" ends the tree's Rivo; "reboot" makes the tree's start script stop
# every program and boot again). Both still record into ROOT/tool.log.
#
# An existing tree keeps its configuration: every file of opt/app/cfg that the
# layout would write (radazed.cfg) stays as it was, except the factory copy
# radazed.ori, which follows the checkout. --fresh removes ROOT first, so the
# tree starts from the default configuration.
#
# The WS-Discovery responder announces the device on every network of the
# machine it runs on, so the tree holds it only with --discovery (the start
# script starts what is installed); tests that use it run in a namespace.
set -euo pipefail
fresh=
discovery=
while :; do
  case "${1:-}" in
  --fresh) fresh=1; shift ;;
  --discovery) discovery=1; shift ;;
  *) break ;;
  esac
done
root=${1:?usage: make-live-root.sh [--fresh] [--discovery] ROOT [BUILD_DIR]}
here=$(cd "$(dirname "$0")/../.." && pwd)
cfg=$root/opt/app/cfg
[ -n "$fresh" ] && rm -rf "$root"
keep=$(mktemp -d)
trap 'rm -rf "$keep"' EXIT
for f in "$here"/device/cfg/*; do
  n=$(basename "$f")
  if [ "$n" != radazed.ori ] && { [ -e "$cfg/$n" ] || [ -L "$cfg/$n" ]; }; then
    cp -a "$cfg/$n" "$keep/"
  fi
done
bash "$here/tests/kit/make-device-root.sh" "$@" >/dev/null
for f in "$keep"/*; do
  [ -e "$f" ] || [ -L "$f" ] || continue
  rm -rf "${cfg:?}/$(basename "$f")"
  cp -a "$f" "$cfg/"
  echo "kept $cfg/$(basename "$f")" >&2
done
install -m 0755 "$here/device/start.sh" "$root/opt/app/bin/start.sh"
[ -n "$discovery" ] || rm -f "$root/opt/app/bin/discovery"
install -m 0755 "$here/device/standins/killall" "$root/bin/killall"
install -m 0755 "$here/device/standins/reboot" "$root/sbin/reboot"
# The device's web server is the host's lighttpd (its own service stays unused).
lt=$(PATH=$PATH:/usr/sbin:/sbin command -v lighttpd || true)
[ -n "$lt" ] && ln -sf "$lt" "$root/opt/app/bin/lighttpd"
echo "$root"
