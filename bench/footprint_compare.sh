#!/usr/bin/env bash
# An idle node beside other host monitors, side by side on this machine: resident size and CPU
# per minute of each over the same window.
#
#   bench/footprint_compare.sh [-t SECONDS] [-b BINARY]
#
#   -t  measured window, seconds (default 300)
#   -b  the executable (default build/hivrel)
#
# Installs Debian's collectd-core, ganglia-monitor and prometheus-node-exporter when missing
# (their services are kept from starting on install), then starts each in the foreground in a
# network namespace of its own with only a loopback interface, every listener bound to
# 127.0.0.1, and stops each by its process id at the end. Each runs on its package defaults
# apart from that: collectd measures every 10 s (cpu, load, memory, df, interface into CSV
# files), gmond on its package configuration, the exporter only when scraped (nobody scrapes
# it here), the node once a minute with an empty scripts directory. Root needed. Not part of ctest.
set -euo pipefail
cd "$(dirname "$0")/.."

window=300
binary=build/hivrel
while getopts "t:b:" opt; do
  case "$opt" in
    t) window="$OPTARG" ;;
    b) binary="$OPTARG" ;;
    *) sed -n '2,7p' "$0" >&2; exit 2 ;;
  esac
done
if [[ ! -x "$binary" ]]; then
  echo "footprint_compare: no executable at $binary (build it first)" >&2
  exit 2
fi
binary="$(realpath "$binary")"

missing=()
for p in collectd-core ganglia-monitor prometheus-node-exporter; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  # Keep the packages' services from starting: only the copies started below run.
  printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
  chmod +x /usr/sbin/policy-rc.d
  trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" \
    >/dev/null
  rm -f /usr/sbin/policy-rc.d
  trap - EXIT
fi

work="$(mktemp -d)"
declare -A pids=()
cleanup() {
  for name in "${!pids[@]}"; do
    kill "${pids[$name]}" 2>/dev/null || true
    wait "${pids[$name]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# Runs "$@" in a new network namespace with its loopback up. Started with "&", the function
# runs in a subshell that execs unshare, which execs sh, which execs the monitor: $! is the
# monitor itself.
isolated() {
  # shellcheck disable=SC2016  # "$0" and "$@" belong to the inner shell
  exec unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$@"
}

mkdir -p "$work/scripts" "$work/csv"
HIVREL_SCRIPTS="$work/scripts" env -u HIVREL_SEEDER -u HIVREL_SEEDER_ADDR \
  unshare -n -u sh -c 'ip link set lo up && hostname footprint && exec "$0" "$@"' \
  "$binary" >"$work/hivrel.log" 2>&1 &
pids[hivrel]=$!

cat >"$work/collectd.conf" <<CONF
Hostname "footprint"
FQDNLookup false
Interval 10
PIDFile "$work/collectd.pid"
LoadPlugin cpu
LoadPlugin load
LoadPlugin memory
LoadPlugin df
LoadPlugin interface
LoadPlugin csv
<Plugin csv>
  DataDir "$work/csv"
</Plugin>
CONF
isolated /usr/sbin/collectd -f -C "$work/collectd.conf" >"$work/collectd.log" 2>&1 &
pids[collectd]=$!

# The package's own configuration, with every channel on loopback.
awk '
  /^[a-z_]+ *\{/ { section = $1 }
  /^[ \t]*mcast_join =/ { if (section == "udp_send_channel") print "  host = 127.0.0.1"; next }
  /^[ \t]*bind =/ { print "  bind = 127.0.0.1"; next }
  /^[ \t]*setuid = yes/ { print "  setuid = no"; next }
  { print }
  /^tcp_accept_channel *\{/ { print "  bind = 127.0.0.1" }' /etc/ganglia/gmond.conf >"$work/gmond.conf"
isolated /usr/sbin/gmond -f -c "$work/gmond.conf" >"$work/gmond.log" 2>&1 &
pids[gmond]=$!

isolated /usr/bin/prometheus-node-exporter --web.listen-address=127.0.0.1:9100 \
  >"$work/exporter.log" 2>&1 &
pids[node_exporter]=$!

sleep 10
for name in "${!pids[@]}"; do
  if ! kill -0 "${pids[$name]}" 2>/dev/null; then
    echo "footprint_compare: $name exited during the settling time; its log:" >&2
    cat "$work/${name%%_*}"*.log >&2 || true
    exit 1
  fi
done

# utime+stime in clock ticks (fields 14 and 15, after the command name).
cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
declare -A start=()
for name in "${!pids[@]}"; do start[$name]=$(cpu_ticks "${pids[$name]}"); done
t0=$(date +%s.%N)
sleep "$window"
t1=$(date +%s.%N)
hz=$(getconf CLK_TCK)

printf '%-16s %12s %14s %16s\n' monitor "VmRSS (kB)" "CPU s/minute" "% of one core"
for name in hivrel collectd gmond node_exporter; do
  pid=${pids[$name]}
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")
  ticks=$(( $(cpu_ticks "$pid") - start[$name] ))
  awk -v n="$name" -v r="$rss" -v t="$ticks" -v hz="$hz" -v a="$t0" -v b="$t1" 'BEGIN {
    s = b - a; cpu = t / hz
    printf "%-16s %12d %14.3f %16.4f\n", n, r, 60 * cpu / s, 100 * cpu / s }'
done
echo "window: $window s; CPU from utime+stime (clock ticks of 1/$hz s)"
