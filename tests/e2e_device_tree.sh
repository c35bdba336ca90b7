#!/usr/bin/env bash
# The device tree laid out from the build: folders, default configuration with
# private modes, programs and the recording stand-ins, under a temporary root;
# a live tree laid out again (as the run command does) keeps its edited
# configuration, and --fresh gives the defaults back.
set -euo pipefail
src=${MORU_SOURCE_DIR:?}; bin=${MORU_BINARY_DIR:?}
root=$(mktemp -d /tmp/moru-tree-XXXXXX)
trap 'rm -rf "$root"' EXIT
bash "$src/tests/kit/make-device-root.sh" "$root" "$bin" >/dev/null
fail() { echo "FAIL: $*"; exit 1; }
# The run command builds device_programs alone: it holds every file the tree
# installs, and nothing of the Windows build.
if [ -f "$bin/build.ninja" ]; then
  cmds=$(ninja -C "$bin" -t commands device_programs) || fail "no target device_programs"
  for f in $(grep -rho 'FILES "[^"]*"' --include=cmake_install.cmake "$bin" | sed 's/^FILES "//; s/"$//'); do
    case "$f" in "$bin"/*) ;; *) continue ;; esac
    grep -qF -- " -o ${f#"$bin"/} " <<< "$cmds" || fail "device_programs does not build $f"
  done
  ! grep -qiE 'mingw|ffmpeg|/windows' <<< "$cmds" || fail "device_programs builds the Windows parts"
fi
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

# The run command's layout over an existing tree: the edited configuration and
# the files the programs wrote stay; the factory copy follows the checkout.
live=$root/live
ini() { "$live/opt/app/bin/moru-ini" "$@"; }
bash "$src/tests/kit/make-live-root.sh" "$live" "$bin" >/dev/null 2>&1
export DEVICE_ROOT=$live
ini set /opt/app/cfg/radazed.cfg SERVER ListenPort 9554
echo '[GUID]' > "$live/opt/app/cfg/guid.dat"
echo stale > "$live/opt/app/cfg/radazed.ori"
bash "$src/tests/kit/make-live-root.sh" "$live" "$bin" >/dev/null 2>&1
[ "$(ini get /opt/app/cfg/radazed.cfg SERVER ListenPort)" = 9554 ] || fail "the edited configuration was replaced"
[ "$(stat -c %a "$live/opt/app/cfg/radazed.cfg")" = 600 ] || fail "the kept configuration changed its mode"
[ -f "$live/opt/app/cfg/guid.dat" ] || fail "guid.dat was lost"
cmp -s "$live/opt/app/cfg/radazed.ori" "$src/device/cfg/radazed.ori" || fail "the factory copy was not renewed"
[ -x "$live/opt/app/bin/start.sh" ] || fail "start script missing after a new layout"
bash "$src/tests/kit/make-live-root.sh" --fresh "$live" "$bin" >/dev/null 2>&1
[ "$(ini get /opt/app/cfg/radazed.cfg SERVER ListenPort)" = 8554 ] || fail "--fresh kept the old configuration"
[ ! -e "$live/opt/app/cfg/guid.dat" ] || fail "--fresh kept the old tree"
echo "device tree ok"
