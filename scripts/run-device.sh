#!/usr/bin/env bash
# Builds the device programs and lays out a virtual device tree in the checkout
# (./device-root), with the default configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"
root=$PWD/device-root
bash tests/kit/make-live-root.sh "$root" build >/dev/null
export DEVICE_ROOT=$root
if [ -x "$root/opt/app/bin/start.sh" ]; then
  exec "$root/opt/app/bin/start.sh"
fi
echo "Device tree laid out under $root (DEVICE_ROOT)."
echo "No device program exists yet; nothing was started."
