#!/usr/bin/env bash
# make-live-root.sh ROOT [BUILD_DIR]
# A device tree (make-device-root.sh) in which the start script can run: the
# start script in opt/app/bin, and in place of the recording killall and reboot
# the live stand-ins, which act only on this tree's processes ("killall -9
# rivo.exe" ends the tree's Rivo; "reboot" makes the tree's start script stop
# every program and boot again). Both still record into ROOT/tool.log.
set -euo pipefail
root=${1:?usage: make-live-root.sh ROOT [BUILD_DIR]}
here=$(cd "$(dirname "$0")/../.." && pwd)
bash "$here/tests/kit/make-device-root.sh" "$@" >/dev/null
install -m 0755 "$here/device/start.sh" "$root/opt/app/bin/start.sh"
install -m 0755 "$here/device/standins/killall" "$root/bin/killall"
install -m 0755 "$here/device/standins/reboot" "$root/sbin/reboot"
echo "$root"
