#!/usr/bin/env bash
# Installs what is missing, builds, and runs a node in the foreground on defaults (its own
# seeder when HIVREL_SEEDER is unset), logging to the terminal. Arguments go to hivrel. Unless
# HIVREL_SCRIPTS names another directory, the node runs the example checks in examples/scripts.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
export HIVREL_SCRIPTS="${HIVREL_SCRIPTS:-$PWD/examples/scripts}"
exec build/hivrel "$@"
