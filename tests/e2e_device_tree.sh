#!/usr/bin/env bash
# The device tree laid out from the build: folders, default configuration with
# private modes, programs and the recording stand-ins, under a temporary root.
set -euo pipefail
src=${MORU_SOURCE_DIR:?}; bin=${MORU_BINARY_DIR:?}
root=$(mktemp -d /tmp/moru-tree-XXXXXX)
trap 'rm -rf "$root"' EXIT
bash "$src/tests/kit/make-device-root.sh" "$root" "$bin" >/dev/null
fail() { echo "FAIL: $*"; exit 1; }
for d in opt/app/bin opt/app/cfg opt/app/log opt/app/lib mnt/ramdisk0; do
  [ -d "$root/$d" ] || fail "missing $d"
done
for f in radazed.cfg radazed.ori; do
  [ -f "$root/opt/app/cfg/$f" ] || fail "missing $f"
  [ "$(stat -c %a "$root/opt/app/cfg/$f")" = 600 ] || fail "$f is not mode 0600"
done
[ -x "$root/opt/app/bin/moru-ini" ] || fail "tools not installed"
export DEVICE_ROOT=$root
# The installed tool runs from the tree and reads the device path of the configuration.
port=$("$root/opt/app/bin/moru-ini" get /opt/app/cfg/radazed.cfg SERVER ListenPort)
[ "$port" = 8554 ] || fail "ListenPort is '$port'"
# Stand-ins record their arguments.
"$root/bin/killall" -9 rivo.exe
grep -qx 'killall -9 rivo.exe' "$root/tool.log" || fail "stand-in did not record"
echo "device tree ok"
