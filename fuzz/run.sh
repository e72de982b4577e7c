#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 16 in build-fuzz/ and runs each for
# FUZZ_SECONDS (default 60), starting from its seed corpus (fuzz/corpus/<name>,
# left unchanged; new inputs go to build-fuzz/corpus/<name>). A crash stops
# the run; its input is in build-fuzz/crashes/<name>/: once fixed, copy it to
# fuzz/regressions/<name>/ so that the ordinary tests replay it.
# FUZZ_TARGETS="json event" runs only those; FUZZ_JOBS sets build jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
out=build-fuzz
cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHG_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
cmake --build "$out" -j "${FUZZ_JOBS:-$(nproc)}" --target fuzzers
targets=${FUZZ_TARGETS:-$(cd fuzz/targets && ls *.cpp | sed 's/\.cpp$//')}
summary=()
for t in $targets; do
  mkdir -p "$out/corpus/$t" "$out/crashes/$t"
  echo "== fuzz_$t for ${seconds}s"
  log="$out/fuzz_$t.log"
  start=$(date +%s)
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$out/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 -max_len=65536 \
    -artifact_prefix="$out/crashes/$t/" "$out/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz_$t failed; the input is in $out/crashes/$t/"
    exit 1
  fi
  runs=$(grep -o 'Done [0-9]* runs' "$log" | tail -1 | grep -o '[0-9]*' || echo "?")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || echo "?")
  summary+=("fuzz_$t: $((($(date +%s) - start)))s, $runs runs, cov $cov, no crash")
done
printf '%s\n' "${summary[@]}"
