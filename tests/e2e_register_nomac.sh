#!/usr/bin/env bash
# REGISTER with no Guid on a device without eth0 sends nothing and fails: the
# register test's MAC case, run in a network namespace of its own (loopback only).
set -euo pipefail
bin="$MORU_BINARY_DIR/common/util/tests/moru_rtsp_register_test"
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
  echo "FAILED: cannot run: needs root and unshare for a network namespace"
  exit 1
fi
exec unshare -n sh -c 'ip link set lo up && exec "$0" --gtest_filter=RegisterMac.NullGuidSendsEth0Address' "$bin"
