#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang (ASan+UBSan), all in one build, and
# runs each for a bounded time (FUZZ_SECONDS, default 10) from its seed corpus
# in fuzz/corpus/<name>, FUZZ_JOBS (default: the number of processors) at a
# time. libFuzzer reports on standard error; a harness writes nothing on
# standard output (the code under test must not log every input).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${FUZZ_SECONDS:-10}
jobs=${FUZZ_JOBS:-$(nproc)}
ls fuzz/*_fuzz.cpp >/dev/null 2>&1 || { echo "fuzz: no harness"; exit 0; }
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DMORU_FUZZ=ON -DMORU_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
names=()
for src in fuzz/*_fuzz.cpp; do
  names+=("$(basename "$src" .cpp)")
done
# Ninja says a failed build on standard output: shown only then.
if ! cmake --build build-fuzz --target "${names[@]}" -j "$(nproc)" > build-fuzz/build.log 2>&1; then
  grep -B2 -A20 -m5 'FAILED:\|error:' build-fuzz/build.log | head -150
  echo "fuzz: the harnesses did not build"
  exit 1
fi

# run_one NAME: one harness; its verdict goes to build-fuzz/NAME.status.
run_one() {
  local name=$1 corpus=build-fuzz/corpus/$1 rc=0
  mkdir -p "$corpus"
  [ -d "fuzz/corpus/$name" ] && cp -n fuzz/corpus/"$name"/* "$corpus"/ 2>/dev/null || true
  ./build-fuzz/fuzz/"$name" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=0 -artifact_prefix=build-fuzz/"$name"- "$corpus" \
    > "build-fuzz/$name.out" 2> "build-fuzz/$name.log" || rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "failed (status $rc)" > "build-fuzz/$name.status"
  elif [ -s "build-fuzz/$name.out" ]; then
    echo "wrote $(wc -c < "build-fuzz/$name.out") bytes on standard output" > "build-fuzz/$name.status"
  else
    echo ok > "build-fuzz/$name.status"
  fi
}

echo "fuzz: ${#names[@]} harnesses, ${secs}s each, $jobs at a time"
for name in "${names[@]}"; do
  rm -f "build-fuzz/$name.status"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
    wait -n || true
  done
  run_one "$name" &
done
wait

bad=0
for name in "${names[@]}"; do
  status=$(cat "build-fuzz/$name.status" 2>/dev/null || echo "did not run")
  [ "$status" = ok ] && continue
  bad=1
  echo "fuzz: $name $status"
  case "$status" in
  wrote*)
    head -c 2000 "build-fuzz/$name.out"
    echo "fuzz: $name: a harness must not log" ;;
  *) tail -50 "build-fuzz/$name.log" ;;
  esac
done
[ "$bad" -eq 0 ] || { echo "fuzz: FAILED"; exit 1; }
echo "fuzz: all harnesses ran clean"
