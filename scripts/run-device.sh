#!/usr/bin/env bash
# Builds the device programs and lays out a virtual device tree in the checkout
# (./device-root), then runs its start script.
#
#   run-device.sh          an existing tree keeps its configuration (what was
#                          edited in device-root/opt/app/cfg stays); the
#                          programs and the factory copy radazed.ori are renewed
#   run-device.sh --fresh  a fresh tree with the default configuration (the old
#                          tree, its logs and recordings are removed first)
set -euo pipefail
cd "$(dirname "$0")/.."
fresh=
case "${1:-}" in
'') ;;
--fresh) fresh=1 ;;
*) echo "usage: run-device.sh [--fresh]" >&2; exit 2 ;;
esac
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"
root=$PWD/device-root
bash tests/kit/make-live-root.sh ${fresh:+--fresh} "$root" build >/dev/null
export DEVICE_ROOT=$root
if [ -x "$root/opt/app/bin/start.sh" ]; then
  port=$("$root/opt/app/bin/moru-ini" get /opt/app/cfg/radazed.cfg SERVER ListenPort 554)
  echo "Virtual device under $root; Ctrl-C stops it."
  echo "Streams: rtsp://127.0.0.1:$port/ch1-s1 and rtsp://127.0.0.1:$port/ch1-s2"
  echo "(accounts in opt/app/cfg/radazed.cfg [USERS]; e.g. ffplay rtsp://admin:admin@127.0.0.1:$port/ch1-s1)"
  echo "A changed setting takes effect after: DEVICE_ROOT=$root $root/sbin/reboot"
  exec "$root/opt/app/bin/start.sh"
fi
echo "Device tree laid out under $root (DEVICE_ROOT)."
echo "No device program exists yet; nothing was started."
