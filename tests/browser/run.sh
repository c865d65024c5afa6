#!/usr/bin/env bash
# Runs the dashboard in a real headless browser: one node alone in a network namespace of its
# own (host name hvb-node, dashboard on its loopback), filled with a fleet through the sync
# protocol, and the browser tests (or the scale script) run inside that namespace, one file
# after the other against the same node.
#
#   tests/browser/run.sh HIVREL SYNC_PROBE [TEST.test.mjs...]   the browser tests (default: all)
#   tests/browser/run.sh HIVREL SYNC_PROBE --scale [HOSTS]      tests/browser/scale.mjs over
#                                                               HOSTS hosts (default 10000)
#
# Exits 77 (skipped) without root, chromium, node or tests/browser/node_modules (scripts/setup.sh
# installs them). Screenshots and the node's log go to $HIVREL_BROWSER_ARTIFACTS (default
# build/browser-artifacts). CHROMIUM names another browser executable.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
skip=77

[ $# -ge 2 ] || { sed -n '7,9s/^# \{0,3\}//p' "$0" >&2; exit 2; }
hivrel=$(realpath "$1")
probe=$(realpath "$2")
shift 2

export CHROMIUM=${CHROMIUM:-/usr/bin/chromium}
[ "$(id -u)" -eq 0 ] || { echo "skipped: the node's network namespace needs root"; exit $skip; }
[ -x "$CHROMIUM" ] || { echo "skipped: no browser at $CHROMIUM (scripts/setup.sh)"; exit $skip; }
command -v node >/dev/null || { echo "skipped: no node (scripts/setup.sh)"; exit $skip; }
[ -d "$here/node_modules/playwright-core" ] ||
  { echo "skipped: tests/browser/node_modules is missing (scripts/setup.sh)"; exit $skip; }
command -v ip >/dev/null && command -v unshare >/dev/null ||
  { echo "skipped: needs ip and unshare"; exit $skip; }

export HIVREL_BROWSER_ARTIFACTS=${HIVREL_BROWSER_ARTIFACTS:-$repo/build/browser-artifacts}
mkdir -p "$HIVREL_BROWSER_ARTIFACTS"
ns=hvbrowser-$$
work=$(mktemp -d /tmp/hivrel-browser-XXXXXX)
node_pid=""

cleanup() {
  if [ -n "$node_pid" ]; then
    kill "$node_pid" 2>/dev/null || true
    wait "$node_pid" 2>/dev/null || true
  fi
  cp "$work/node.log" "$HIVREL_BROWSER_ARTIFACTS/node.log" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$ns"
ip netns exec "$ns" ip link set lo up

# The node knows no seeder: it names itself and serves its dashboard on the namespace's
# loopback. Every step execs, so $! is the node's own process.
HIVREL_SEEDER="" HIVREL_WEB_SERVER=1 ip netns exec "$ns" unshare -u \
  sh -c 'hostname hvb-node && exec "$0" -web-server' "$hivrel" >"$work/node.log" 2>&1 &
node_pid=$!

# Up when its identity is settled and the dashboard accepts connections (a few seconds).
up=""
for _ in $(seq 1 150); do
  if grep -q "I am known as:" "$work/node.log" &&
    ip netns exec "$ns" curl -s -o /dev/null http://127.0.0.1:5580/logo; then
    up=1
    break
  fi
  kill -0 "$node_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$up" ]; then
  echo "run.sh: the node did not come up; its log:" >&2
  cat "$work/node.log" >&2
  exit 1
fi

scale=""
hosts=10000
if [ "${1:-}" = "--scale" ]; then
  scale=1
  hosts=${2:-10000}
  node "$here/fleet.mjs" scale "$hosts" >"$work/fleet.tsv"
else
  node "$here/fleet.mjs" test >"$work/fleet.tsv"
fi
ip netns exec "$ns" "$probe" feed 127.0.0.1 "$work/fleet.tsv"

export HIVREL_DASHBOARD=http://localhost:5580
cd "$here"
if [ -n "$scale" ]; then
  ip netns exec "$ns" node scale.mjs "$hosts"
else
  # Read-only tests first; the operations acknowledge and remove. One runner per file keeps
  # that order (a runner given several files sorts them).
  tests=("$@")
  [ ${#tests[@]} -gt 0 ] || tests=(page.test.mjs latency.test.mjs screenshots.test.mjs ops.test.mjs)
  failed=0
  for t in "${tests[@]}"; do
    ip netns exec "$ns" node --test "$t" || failed=1
  done
  exit $failed
fi
