#!/usr/bin/env bash
# Installs what is missing, builds, and runs a node in the foreground on defaults (its own
# seeder when HIVREL_SEEDER is unset), logging to the terminal. Arguments go to hivrel.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
exec build/hivrel "$@"
