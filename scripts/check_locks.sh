#!/usr/bin/env bash
# Checks the lock annotations (GUARDED_BY, REQUIRES and the like) of every C++ file the build
# compiles, tests too, with clang-15's -Wthread-safety as errors. The analysis is the compiler's
# front end alone, so each file is parsed (-fsyntax-only) and nothing is built: build-lock/ (or
# $BUILD_DIR) is only configured, for its compile commands. The sources the build generates
# (version stamps, embedded page assets) hold no locks and do not exist yet; they are left out.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build-lock}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++-15 -DCMAKE_BUILD_TYPE=Release \
  -DHIVREL_TESTS=ON -DHIVREL_BENCH=OFF "-DCMAKE_CXX_FLAGS=-Wthread-safety -Werror" > /dev/null

python3 - "$build_dir" "$(nproc)" <<'PY'
import concurrent.futures, json, os, shlex, subprocess, sys

build_dir, jobs = sys.argv[1], int(sys.argv[2])
build_abs = os.path.realpath(build_dir)


def parse_only(entry):
    args = shlex.split(entry["command"])
    if os.path.basename(args[0]) == "ccache":
        args = args[1:]
    # Output and dependency files are for a build; a parse writes neither.
    kept, skip = [], 0
    for a in args:
        if skip:
            skip -= 1
        elif a in ("-o", "-MT", "-MF"):
            skip = 1
        elif a != "-MD":
            kept.append(a)
    r = subprocess.run(kept + ["-fsyntax-only"], cwd=entry["directory"], capture_output=True,
                       text=True)
    return entry["file"], r.returncode, r.stdout + r.stderr


entries = [e for e in json.load(open(os.path.join(build_dir, "compile_commands.json")))
           if not os.path.realpath(e["file"]).startswith(build_abs + os.sep)]
failed = 0
with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
    for path, status, out in pool.map(parse_only, entries):
        if status != 0:
            failed += 1
            print(out, end="", flush=True)
print(f"check_locks.sh: {len(entries) - failed} of {len(entries)} files pass")
sys.exit(1 if failed else 0)
PY
