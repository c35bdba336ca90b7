#!/usr/bin/env bash
# Builds the device programs and lays out a virtual device tree in the checkout
# (./device-root), then runs its start script.
#
#   run-device.sh          an existing tree keeps its configuration (what was
#                          edited in device-root/opt/app/cfg stays); the
#                          programs and the factory copy radazed.ori are renewed
#   run-device.sh --fresh  a fresh tree with the default configuration (the old
#                          tree, its logs and recordings are removed first)
#   --discovery            also runs the WS-Discovery responder, which answers
#                          ONVIF clients on this PC with the address the web
#                          server listens on (127.0.0.1; off unless asked)
set -euo pipefail
cd "$(dirname "$0")/.."
fresh=
discovery=
for a in "$@"; do
  case "$a" in
  --fresh) fresh=1 ;;
  --discovery) discovery=1 ;;
  *) echo "usage: run-device.sh [--fresh] [--discovery]" >&2; exit 2 ;;
  esac
done
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
# What the device runs, and only that: the Windows parts of the tool come with
# the whole build (bash scripts/test.sh, or cmake --build build).
cmake --build build -j "$(nproc)" --target device_programs
root=$PWD/device-root
bash tests/kit/make-live-root.sh ${fresh:+--fresh} ${discovery:+--discovery} "$root" build >/dev/null
export DEVICE_ROOT=$root
# The simulators take motion (sim/mpp/control) and alarm inputs (sim/devio/gpio).
export MPP_SIM_DIR=$root/sim/mpp DEVIO_SIM_DIR=$root/sim/devio
mkdir -p "$MPP_SIM_DIR" "$DEVIO_SIM_DIR"
if [ -x "$root/opt/app/bin/start.sh" ]; then
  port=$("$root/opt/app/bin/moru-ini" get /opt/app/cfg/radazed.cfg SERVER ListenPort 554)
  echo "Virtual device under $root; Ctrl-C stops it."
  echo "Streams (ONVIF media profiles PROG_CHN0, PROG_CHN1): rtsp://127.0.0.1:$port/ch1-s1 and rtsp://127.0.0.1:$port/ch1-s2"
  echo "(accounts in opt/app/cfg/radazed.cfg [USERS]; e.g. ffplay rtsp://admin:admin@127.0.0.1:$port/ch1-s1)"
  if [ -e "$root/opt/app/bin/lighttpd" ]; then
    ini() { "$root/opt/app/bin/moru-ini" get /opt/app/cfg/radazed.cfg "$@"; }
    web="127.0.0.1:$(ini MAIN HttpPort 80)"
    [ "$(ini SERVER EnableHttpProxy 0)" = 0 ] ||
      web="$(ini SERVER HttpProxyTargetIp 127.0.0.1):$(ini SERVER HttpProxyTargetPort 8088)"
    echo "ONVIF device service: http://$web/onvif/device_service (web pages http://$web/)"
  fi
  # The PTZ serial line: a pty pair, the device's end at dev/ttyAMA1; what a
  # pan-tilt head would get arrives at device-root/ptz. It ends with the device.
  socat pty,raw,echo=0,link="$root/dev/ttyAMA1" pty,raw,echo=0,link="$root/ptz" &
  socat_pid=$!
  echo "PTZ bytes (CamAction toserial) arrive at $root/ptz (xxd -p -c 1 $root/ptz)"
  echo "A changed setting takes effect after: DEVICE_ROOT=$root $root/sbin/reboot"
  if [ -n "$discovery" ]; then
    # The responder points clients where the service listens: this PC only.
    echo "WS-Discovery: ONVIF clients on this PC find http://127.0.0.1:$("$root/opt/app/bin/moru-ini" get /opt/app/cfg/radazed.cfg MAIN HttpPort 80)/onvif/device_service (clients elsewhere get no answer: the web server keeps to 127.0.0.1)"
  fi
  # The start script runs as a child: Ctrl-C or a SIGTERM of this script is
  # handed on to it (a background child of a script ignores SIGINT), and
  # whatever stops it, SIGTERM to its own pid included, ends socat too.
  "$root/opt/app/bin/start.sh" &
  start_pid=$!
  trap 'kill -TERM "$start_pid" 2>/dev/null' INT TERM HUP
  while :; do
    rc=0
    wait "$start_pid" || rc=$?
    # A trapped signal ends the wait while the script still runs.
    kill -0 "$start_pid" 2>/dev/null || break
  done
  kill "$socat_pid" 2>/dev/null || true
  wait "$socat_pid" 2>/dev/null || true
  exit "$rc"
fi
echo "Device tree laid out under $root (DEVICE_ROOT)."
echo "No device program exists yet; nothing was started."
