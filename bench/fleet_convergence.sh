#!/usr/bin/env bash
# How fast a fleet of real nodes on this machine converges, against the push-pull epidemic
# model (bench/epidemic_model) with the same node count and sync target:
#   cold  from start-up (the launch of the first non-seeder node) until every node's `-get .`
#         lists all N hosts; a fresh fleet each run
#   warm  in a converged fleet, one new report (`-put` on a random node) until every node holds
#         it; RUNS of them after each cold run
# Every node is watched by a check loop inside its own namespace (0.2 s between checks), so a
# node's time is when its check first saw the state, at most one check late.
#
#   bench/fleet_convergence.sh [RUNS]       RUNS cold runs (default 3), each with RUNS warm runs
#
# Environment: BENCH_NODES (default 16), BENCH_TARGET (HIVREL_SYNC_TARGET of the nodes and the
# model's target, default 5), BUILD_DIR (default build: its hivrel and bench/epidemic_model).
# Prints each run, then the measured median beside the model's median and their ratio, whose
# goal is at most 1.2. Exits 1 when a run does not converge, 3 when a ratio is over the goal.
# The fleet is named "bench" and is taken down on every way out. Needs root, like fleet.sh.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
nodes=${BENCH_NODES:-16}
target=${BENCH_TARGET:-5}
build=${BUILD_DIR:-$repo/build}
goal=1.2
export FLEET_NAME=bench FLEET_BIN=$build/hivrel HIVREL_SYNC_TARGET=$target
unset FLEET_DIR
fleet_dir=/tmp/hivrel-fleet-$FLEET_NAME
bin=$FLEET_BIN
model=$build/bench/epidemic_model

die() {
  echo "fleet_convergence: $*" >&2
  exit 1
}

[[ "$runs" =~ ^[1-9][0-9]*$ ]] || die "RUNS must be a positive whole number"
[ -x "$bin" ] && [ -x "$model" ] || die "needs $bin and $model (cmake --build $build)"
# Another run's fleet of the same name is not ours to take down.
[ ! -e "$fleet_dir" ] && ! ip netns list | grep -q "^hivrel-$FLEET_NAME-" ||
  die "a fleet \"$FLEET_NAME\" is up already; FLEET_NAME=$FLEET_NAME scripts/fleet.sh down removes it"

fleet() { "$repo/scripts/fleet.sh" "$@"; }
work=$(mktemp -d)
finish() {
  local status=$?
  fleet down >/dev/null 2>&1 || true
  if [ -e "$fleet_dir" ] || ip netns list | grep -q "^hivrel-$FLEET_NAME-"; then
    echo "fleet_convergence: the fleet is not fully down; run FLEET_NAME=$FLEET_NAME scripts/fleet.sh down" >&2
    status=1
  fi
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM

# The check loop, run inside a node: cold waits until `-get .` lists `want` hosts of the fleet,
# warm until the reports of `pattern` hold the text `want`. Prints the time it saw it, or
# "timeout" at the deadline (Unix seconds).
watch='bin=$1 until=$2 mode=$3 want=$4 pattern=$5
while :; do
  if [ "$mode" = cold ]; then
    seen=$("$bin" -get . 2>/dev/null | cut -f1 | sort -u | grep -c "^$pattern\$")
    [ "$seen" -ge "$want" ] && break
  elif "$bin" -get "$pattern" 2>/dev/null | grep -qF "$want"; then
    break
  fi
  [ "$(date +%s)" -lt "$until" ] || { echo timeout; exit 1; }
  sleep 0.2
done
date +%s.%N'

# Starts one check loop per node in the background; their answers land in $work/seen.<I>.
start_watches() {
  local i deadline=$(($(date +%s) + $1))
  shift
  watchers=()
  for ((i = 1; i <= nodes; i++)); do
    fleet exec "$i" sh -c "$watch" watch "$bin" "$deadline" "$@" >"$work/seen.$i" 2>/dev/null &
    watchers+=($!)
  done
}

# The seconds from $1 until the last node saw the state and until the first did (in a warm run
# the origin, whose store held it at once: the checks' own lag), once every check loop has
# ended (the caller waits for them: a command substitution cannot); fails when a node never
# saw it.
watched_time() {
  local t0=$1
  cat "$work"/seen.* | awk -v t0="$t0" -v n="$nodes" '
    !/^[0-9]+\.[0-9]+$/ { bad = 1 }
    { last = (NR == 1 || $1 > last) ? $1 : last; first = (NR == 1 || $1 < first) ? $1 : first }
    END { if (!bad && NR == n) printf "%.2f %.2f\n", last - t0, first - t0 }'
}

modelMedian() {
  "$model" --nodes "$nodes" --target "$target" --mode "$1" | sed -n 's/.* median=\([0-9.]*\).*/\1/p'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

model_cold=$(modelMedian cold)
model_warm=$(modelMedian warm)
# Runs that take ten times the model's median are taken as not converging.
cold_limit=$(awk -v m="$model_cold" 'BEGIN { print int(10 * m) + 30 }')
warm_limit=$(awk -v m="$model_warm" 'BEGIN { print int(10 * m) + 30 }')
cold_times=()
warm_times=()
echo "fleet of $nodes nodes, HIVREL_SYNC_TARGET=$target, $runs cold runs with $runs warm runs each"
for ((run = 1; run <= runs; run++)); do
  fleet up "$nodes" >/dev/null
  # Nodes log from their launch; the non-seeders are launched together once the seeder is up.
  t0=$(for ((i = 2; i <= nodes; i++)); do stat -c %.9W "$fleet_dir/node$i/log"; done | sort -g | head -1)
  [[ "$t0" =~ ^[1-9][0-9]*\.[0-9]+$ ]] || die "no birth time for the node logs on this file system"
  start_watches "$cold_limit" cold "$nodes" "$FLEET_NAME-node[0-9]*"
  wait "${watchers[@]}" || true
  read -r took _ < <(watched_time "$t0") || die "cold run $run: not every node listed $nodes hosts within ${cold_limit}s"
  echo "cold run $run: ${took}s"
  cold_times+=("$took")
  for ((w = 1; w <= runs; w++)); do
    origin=$((RANDOM % nodes + 1))
    token="bench-$run-$w-$RANDOM$RANDOM"
    printf '%s\t0\tBenchConvergence\t%s\n' "$FLEET_NAME-node$origin" "$token" >"$fleet_dir/report"
    start_watches "$warm_limit" warm "$token" "^$FLEET_NAME-node$origin\$"
    sleep 1  # every check loop is running before the report exists
    fleet exec "$origin" "$bin" -put "$fleet_dir/report" >/dev/null 2>&1 ||
      die "warm run $run.$w: -put on node $origin failed"
    t0=$(date +%s.%N)
    wait "${watchers[@]}" || true
    read -r took lag < <(watched_time "$t0") ||
      die "warm run $run.$w: not every node held the new report within ${warm_limit}s"
    echo "warm run $run.$w (from node $origin): ${took}s (the origin's check saw it after ${lag}s)"
    warm_times+=("$took")
  done
  fleet down >/dev/null
done

status=0
report() {
  local mode=$1 model=$2 measured ratio
  shift 2
  measured=$(printf '%s\n' "$@" | median)
  ratio=$(awk -v a="$measured" -v b="$model" 'BEGIN { printf "%.2f", a / b }')
  printf '%s: measured median %.2fs over %d runs, model median %ss, ratio %s (goal <= %s)\n' \
    "$mode" "$measured" $# "$model" "$ratio" "$goal"
  awk -v r="$ratio" -v g="$goal" 'BEGIN { exit !(r > g) }' && status=3
  return 0
}
report cold "$model_cold" "${cold_times[@]}"
report warm "$model_warm" "${warm_times[@]}"
exit "$status"
