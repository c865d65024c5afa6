#!/usr/bin/env bash
# Builds the fuzz targets with clang into build-fuzz/ (or $BUILD_DIR) and runs each one for the
# given number of seconds (default 60), one after another. Each run starts from a scratch copy
# of fuzz/corpus/<target>/, so the committed seeds stay as they are; the scratch corpus is kept
# in the build directory and grows across runs. Names after the seconds pick targets (default:
# all). Any finding fails the run; the input that caused it is kept in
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

artifacts="$build_dir/fuzz-artifacts"
mkdir -p "$artifacts"
status=0
for t in "${targets[@]}"; do
  corpus="$build_dir/fuzz-corpus/$t"
  log="$build_dir/fuzz-logs/$t.log"
  mkdir -p "$corpus" "$(dirname "$log")"
  if [ -d "fuzz/corpus/$t" ]; then cp -n "fuzz/corpus/$t"/* "$corpus"/ 2>/dev/null || true; fi
  if UBSAN_OPTIONS=print_stacktrace=1 "$build_dir/fuzz/$t" -max_total_time="$seconds" \
    -entropic_scale_per_exec_time=1 -timeout=30 -rss_limit_mb=3072 -artifact_prefix="$artifacts/$t-" "$corpus" > "$log" 2>&1; then
    echo "$t: $(grep -E '^Done [0-9]+ runs' "$log" || echo done), corpus $(ls "$corpus" | wc -l) inputs"
  else
    status=1
    echo "$t: FAILED (log $log)"
    tail -n 60 "$log"
    for a in "$artifacts/$t"-*; do
      [ -e "$a" ] || continue
      echo "input $a:"
      od -An -tx1 "$a" | head -n 64
    done
  fi
done
exit $status
