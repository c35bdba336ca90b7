#!/usr/bin/env bash
# Builds everything and runs every test: the whole suite on a normal build, the
# unit tests again under AddressSanitizer + UndefinedBehaviorSanitizer, and the
# parser fuzzers for a short bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja -DMORU_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

cmake -S . -B build-asan -G Ninja -DMORU_WERROR=ON -DMORU_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -L unit --output-on-failure -j "$jobs" --timeout 600

if [ -x scripts/fuzz.sh ]; then
  bash scripts/fuzz.sh
fi
