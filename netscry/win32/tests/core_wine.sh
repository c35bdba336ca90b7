#!/bin/bash
# The core's unit tests built for Windows, run under wine in a fresh prefix.
set -u
bld=${MORU_BINARY_DIR:?}
src=${MORU_SOURCE_DIR:?}
exe=$bld/windows/netscry_core_tests.exe
if [ ! -f "$exe" ] || [ ! -x /usr/lib/wine/wine64 ] || ! command -v Xvfb >/dev/null; then
    echo "FAILED: cannot run: netscry_core_tests.exe, wine64 or Xvfb missing"
    exit 1
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/netscry-wine-unit.XXXXXX")
trap 'bash "$src/tests/kit/wine-run.sh" stop "$dir"; rm -rf "$dir"' EXIT
bash "$src/tests/kit/wine-run.sh" start "$dir" || exit 1
bash "$src/tests/kit/wine-run.sh" exec "$dir" "$exe"
