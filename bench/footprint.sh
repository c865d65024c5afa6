#!/usr/bin/env bash
# Idle footprint of one node: resident size, CPU share and wake-ups per second.
#
#   bench/footprint.sh [-t SECONDS] [-w SECONDS] [-b BINARY] [-k] [-- NODE ARGS...]
#
#   -t  measured window, seconds (default 180; 30 is enough for a quick look)
#   -w  settling time after start, not measured (default 10)
#   -b  the executable (default build/hivrel)
#   -k  keep the node's log and the smaps snapshot (their folder is printed)
#
# The node runs in its own network and host-name namespaces (root needed): only its own
# loopback, a fixed host name, HIVREL_SEEDER unset, so it is the seeder of a fleet of one and
# needs no network. After the settling time the script reads /proc at the start and the end
# of the window and prints:
#   - VmRSS and VmHWM, the smaps_rollup split (file-backed, anonymous) and the largest
#     mappings by resident size;
#   - CPU over the window as a percentage of one core: utime+stime of the process (clock
#     ticks) and the threads' on-CPU nanoseconds from schedstat;
#   - wake-ups: voluntary+nonvoluntary context switches per thread per second, by thread
#     name, and their total.
# Not part of ctest: it takes minutes and measures the machine as much as the code. Compare
# two builds by running this against each in turn on the same idle machine.
set -euo pipefail
cd "$(dirname "$0")/.."

window=180
settle=10
binary=build/hivrel
keep=0
while getopts "t:w:b:k" opt; do
  case "$opt" in
    t) window="$OPTARG" ;;
    w) settle="$OPTARG" ;;
    b) binary="$OPTARG" ;;
    k) keep=1 ;;
    *) sed -n '2,9p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[[ "${1:-}" == "--" ]] && shift

if [[ ! -x "$binary" ]]; then
  echo "footprint: no executable at $binary (build it first)" >&2
  exit 2
fi
binary="$(realpath "$binary")"
work="$(mktemp -d)"
node_pid=""
cleanup() {
  if [[ -n "$node_pid" ]] && kill -0 "$node_pid" 2>/dev/null; then
    kill "$node_pid" 2>/dev/null || true
    wait "$node_pid" 2>/dev/null || true
  fi
  if [[ "$keep" == 1 ]]; then echo "footprint: kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# unshare without --fork execs in place, and so does the shell, so $! is the node itself.
# shellcheck disable=SC2016  # "$0" and "$@" belong to the inner shell
env -u HIVREL_SEEDER -u HIVREL_SEEDER_ADDR \
  unshare -n -u sh -c 'ip link set lo up && hostname footprint && exec "$0" "$@"' \
  "$binary" "$@" >"$work/node.log" 2>&1 &
node_pid=$!

sleep "$settle"
if ! kill -0 "$node_pid" 2>/dev/null; then
  echo "footprint: the node exited during the settling time; its log:" >&2
  cat "$work/node.log" >&2
  exit 1
fi

# One line per thread: tid name switches cpu-nanoseconds.
thread_switches() {
  local t
  for t in /proc/"$node_pid"/task/*; do
    awk -v tid="${t##*/}" '
      FNR == NR { ns = $1; next }
      /^Name:/ { name = $2 }
      /_ctxt_switches:/ { n += $2 }
      END { if (name != "") print tid, name, n, ns }' "$t/schedstat" "$t/status" 2>/dev/null || true
  done
}
# utime+stime of the whole process, in clock ticks (fields 14 and 15, after the command name).
cpu_ticks() {
  sed 's/^.*) //' /proc/"$node_pid"/stat | awk '{ print $12 + $13 }'
}

thread_switches >"$work/switches.start"
cpu_start=$(cpu_ticks)
t_start=$(date +%s.%N)
sleep "$window"
thread_switches >"$work/switches.end"
cpu_end=$(cpu_ticks)
t_end=$(date +%s.%N)
cp /proc/"$node_pid"/smaps "$work/smaps"
grep -E '^(VmRSS|VmHWM|RssAnon|RssFile|RssShmem|Threads):' /proc/"$node_pid"/status >"$work/status"

elapsed=$(awk -v a="$t_start" -v b="$t_end" 'BEGIN { printf "%.3f", b - a }')
hz=$(getconf CLK_TCK)

echo "footprint of $binary"
echo "window: ${elapsed} s after ${settle} s of settling"
echo
echo "== resident size"
awk '{ printf "  %-10s %8d %s\n", $1, $2, $3 }' "$work/status"
echo
echo "== largest mappings by Rss (kB)"
awk '
  /^[0-9a-f]+-[0-9a-f]+ / { name = (NF >= 6) ? $6 : "[anon]" }
  /^Rss:/ { rss[name] += $2 }
  END { for (n in rss) if (rss[n] > 0) printf "  %8d  %s\n", rss[n], n }' "$work/smaps" |
  sort -rn | head -12
echo
echo "== CPU"
awk -v a="$cpu_start" -v b="$cpu_end" -v hz="$hz" -v s="$elapsed" 'BEGIN {
  secs = (b - a) / hz
  printf "  utime+stime: %.2f s in %.1f s, %.4f%% of one core\n", secs, s, 100 * secs / s }'
# The scheduler keeps nanoseconds per thread; clock ticks are too coarse for an idle minute.
awk -v s="$elapsed" '
  FNR == NR { start[$1] = $4; next }
  { ns += $4 - (($1 in start) ? start[$1] : 0) }
  END { printf "  on-CPU time: %.4f s, %.4f%% of one core\n", ns / 1e9, 100 * ns / 1e9 / s }' \
  "$work/switches.start" "$work/switches.end"
echo
echo "== wake-ups per second (voluntary + nonvoluntary context switches)"
awk -v s="$elapsed" '
  FNR == NR { start[$1] = $3; next }
  {
    d = $3 - (($1 in start) ? start[$1] : 0)
    printf "  %-8s %-16s %8.2f\n", $1, $2, d / s
    total += d
  }
  END { printf "  %-25s %8.2f\n", "total", total / s }' "$work/switches.start" "$work/switches.end"
gone=$(awk 'FNR == NR { seen[$1] = 1; next } !($1 in seen)' "$work/switches.end" "$work/switches.start" | wc -l)
if [[ "$gone" -gt 0 ]]; then
  echo "  ($gone thread(s) ended during the window; their switches are not counted)"
fi
