#!/usr/bin/env bash
# Installs what is missing, builds, checks the layering, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
scripts/check_layers.sh
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 300
