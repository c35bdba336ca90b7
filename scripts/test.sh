#!/usr/bin/env bash
# Builds everything and runs every test, in stages: the include order check
# (scripts/check-layout.py), the whole suite on a normal
# build, the unit tests again under AddressSanitizer + UndefinedBehaviorSanitizer,
# the unit tests of the threaded code (ctest label tsan) under ThreadSanitizer,
# and the parser fuzzers for a short bounded time.
#
# Every stage runs even when an earlier one failed (a stage whose build failed
# is skipped), so one failing test never hides whether the sanitizer and fuzz
# stages passed. A test stage fails when a test skipped part of its work,
# unless the README names that skip as expected (each skip is printed). The
# summary at the end lists each stage; the exit status is 1 when any stage
# failed or was skipped.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
tests_jobs=$((2 * jobs)) # the script tests mostly wait on their peers

names=()
results=()
secs=()

# stage NAME CMD...: runs CMD as the stage NAME; its status is the command's.
stage() {
  local name=$1 t0=$SECONDS rc=0
  shift
  echo "=== stage: $name"
  "$@" || rc=$?
  names+=("$name")
  secs+=($((SECONDS - t0)))
  if [ "$rc" -eq 0 ]; then results+=(ok); else results+=("FAILED (status $rc)"); fi
  return "$rc"
}

skip() { # skip NAME WHY
  echo "=== stage: $1 skipped: $2"
  names+=("$1")
  secs+=(0)
  results+=("SKIPPED ($2)")
}

summary() {
  local i bad=0
  echo
  echo "=== test.sh stages"
  for i in "${!names[@]}"; do
    printf '  %-18s %-28s %5ss\n' "${names[$i]}" "${results[$i]}" "${secs[$i]}"
    [ "${results[$i]}" = ok ] || bad=1
  done
  if [ "$bad" -eq 0 ]; then echo "=== all stages passed"; else echo "=== NOT all stages passed"; fi
  return "$bad"
}

configure() { # configure DIR OPTIONS...
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DMORU_WERROR=ON "$@" >/dev/null
}

build_all() {
  configure build && cmake --build build -j "$jobs"
}

# run_ctest DIR ARGS...: ctest in DIR; fails on a failed test or on a skip
# the README does not expect.
run_ctest() {
  local dir=$1 rc=0
  shift
  rm -f "$dir/ctest-junit.xml"
  ctest --test-dir "$dir" --output-on-failure --output-junit ctest-junit.xml "$@" || rc=$?
  if [ -f "$dir/ctest-junit.xml" ]; then
    /usr/bin/python3 scripts/check-skips.py "$dir/ctest-junit.xml" README.md || rc=1
  else
    echo "ctest wrote no report of its tests"
    rc=1
  fi
  return "$rc"
}

run_suite() {
  run_ctest build -j "$tests_jobs" --timeout 600
}

build_asan() {
  configure build-asan -DMORU_SANITIZE=ON && cmake --build build-asan -j "$jobs"
}

run_asan() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest build-asan -L unit -j "$jobs" --timeout 600
}

# Only the tests that run under ThreadSanitizer (and what they link) are built.
build_tsan() {
  configure build-tsan -DMORU_TSAN=ON || return 1
  local targets
  targets=$(ctest --test-dir build-tsan -L tsan -N | sed -n 's/^ *Test *#[0-9]*: *//p')
  [ -n "$targets" ] || { echo "no test carries the label tsan"; return 1; }
  # shellcheck disable=SC2086 # one target per word
  cmake --build build-tsan -j "$jobs" --target $targets
}

run_tsan() {
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    run_ctest build-tsan -L tsan -j "$jobs" --timeout 600
}

# The include order of the README's Layout: quick, and first, so that a
# layout fault shows before the long stages.
stage layout /usr/bin/python3 scripts/check-layout.py
stage dependencies bash scripts/install-deps.sh
# The static ffmpeg of the Windows build, once per machine (cached outside the
# build tree; a few minutes the first time), timed apart from the build.
if command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  stage windows-ffmpeg bash scripts/build-ffmpeg-mingw.sh
fi
if stage build build_all; then
  stage tests run_suite
else
  skip tests "the build failed"
fi
if stage asan-build build_asan; then
  stage asan-unit-tests run_asan
else
  skip asan-unit-tests "the build failed"
fi
if stage tsan-build build_tsan; then
  stage tsan-tests run_tsan
else
  skip tsan-tests "the build failed"
fi
if [ -x scripts/fuzz.sh ] || [ -f scripts/fuzz.sh ]; then
  stage fuzz bash scripts/fuzz.sh
fi
summary
