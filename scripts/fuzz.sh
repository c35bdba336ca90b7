#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang (ASan+UBSan) and runs each for a
# bounded time (FUZZ_SECONDS, default 20) from its seed corpus in fuzz/corpus/<name>.
# libFuzzer reports on standard error; a harness writes nothing on standard
# output (the code under test must not log every input).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${FUZZ_SECONDS:-20}
ls fuzz/*_fuzz.cpp >/dev/null 2>&1 || { echo "fuzz: no harness"; exit 0; }
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DMORU_FUZZ=ON -DMORU_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
for src in fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  cmake --build build-fuzz --target "$name" -j "$(nproc)" >/dev/null
  corpus=build-fuzz/corpus/$name
  mkdir -p "$corpus"
  [ -d "fuzz/corpus/$name" ] && cp -n fuzz/corpus/"$name"/* "$corpus"/ 2>/dev/null || true
  echo "fuzz: $name for ${secs}s"
  ./build-fuzz/fuzz/"$name" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=0 -artifact_prefix=build-fuzz/ "$corpus" > "build-fuzz/$name.out" 2> "build-fuzz/$name.log" || {
      tail -50 "build-fuzz/$name.log"; echo "fuzz: $name FAILED"; exit 1; }
  if [ -s "build-fuzz/$name.out" ]; then
    head -c 2000 "build-fuzz/$name.out"
    echo "fuzz: $name wrote $(wc -c < "build-fuzz/$name.out") bytes on standard output: a harness must not log"
    exit 1
  fi
done
echo "fuzz: all harnesses ran clean"
