#!/usr/bin/env bash
# Builds the fuzz targets with clang into build-fuzz/ (or $BUILD_DIR) and runs each one for the
# given number of seconds (default 60), as many at once as there are cores. Each run starts from
# a scratch copy of fuzz/corpus/<target>/, so the committed seeds stay as they are; the scratch
# corpus is kept in the build directory and grows across runs. Names after the seconds pick
# targets (default: all). Any finding fails the run; the input that caused it is kept in
# <build dir>/fuzz-artifacts/ and printed in hex.
#
#   fuzz/run.sh                        # every target for a minute (what CI runs)
#   fuzz/run.sh 3600 blob_decode_fuzz  # one target for an hour
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build-fuzz}"
seconds="${1:-60}"
shift || true

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++-15 -DHIVREL_FUZZ=ON \
  -DHIVREL_TESTS=OFF -DHIVREL_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$build_dir" --target fuzz -j "$(nproc)"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for exe in "$build_dir"/fuzz/*_fuzz; do targets+=("$(basename "$exe")"); done
fi

# The sanitizers only find a symbolizer that is named to them.
for s in /usr/lib/llvm-15/bin/llvm-symbolizer "$(command -v llvm-symbolizer || true)"; do
  if [ -x "$s" ]; then
    export ASAN_SYMBOLIZER_PATH="$s"
    break
  fi
done

artifacts="$build_dir/fuzz-artifacts"
mkdir -p "$artifacts" "$build_dir/fuzz-logs"

# One target: its scratch corpus seeded from the repository, its log, a one-line outcome; on a
# finding, the end of the log and the input in hex.
run_one() {
  local t="$1" corpus="$build_dir/fuzz-corpus/$1" log="$build_dir/fuzz-logs/$1.log"
  mkdir -p "$corpus"
  if [ -d "fuzz/corpus/$t" ]; then cp -n "fuzz/corpus/$t"/* "$corpus"/ 2>/dev/null || true; fi
  # Slow inputs (a megabyte line) are fuzzed less often, so they do not starve the rest.
  if UBSAN_OPTIONS=print_stacktrace=1 "$build_dir/fuzz/$t" -max_total_time="$seconds" \
    -entropic_scale_per_exec_time=1 -timeout=30 -rss_limit_mb=3072 \
    -artifact_prefix="$artifacts/$t-" "$corpus" > "$log" 2>&1; then
    echo "$t: $(grep -E '^Done [0-9]+ runs' "$log" || echo done), corpus $(ls "$corpus" | wc -l) inputs"
    return 0
  fi
  { echo "$t: FAILED (log $log)"; tail -n 60 "$log"
    for a in "$artifacts/$t"-*; do
      [ -e "$a" ] || continue
      echo "input $a:"
      od -An -tx1 "$a" | head -n 64
    done; } | sed "s/^/[$t] /"
  return 1
}

# As many targets at once as there are cores (FUZZ_JOBS overrides); each fuzzer uses one.
jobs="${FUZZ_JOBS:-$(nproc)}"
status=0
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  run_one "$t" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
