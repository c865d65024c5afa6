#!/usr/bin/env bash
# Installs what is missing, builds, checks the layering, and runs every test: first the unit
# and integration tests, one per core; then the fleet and browser tests, which mostly wait on
# real timers (each fleet under a name of its own), several at once, the longest first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
scripts/check_layers.sh
status=0
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 300 -LE 'fleet|browser' ||
  status=1
ctest --test-dir build --output-on-failure -j 4 --timeout 300 -L 'fleet|browser' || status=1
exit $status
