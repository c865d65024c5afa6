#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run, test and benchmark, and the
# browser tests' driver into tests/browser/node_modules. Non-interactive and idempotent:
# packages already present are left as they are.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config ccache clang-format
  # the lock-annotation check and the fuzz targets (clang-14 cannot build <source_location>;
  # clang-15 brings the libFuzzer runtime)
  clang-15
  # libraries (the HTTP server library is built from third_party/)
  libzstd-dev libssl-dev zlib1g-dev libre2-dev rapidjson-dev libc-ares-dev
  libpng-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev zstd openssl iproute2 util-linux procps
  hostname curl
  # check scripts of the integration tests: Python and real plugins
  python3 monitoring-plugins-basic
  # the dashboard's browser tests (the emoji font draws the theme button in screenshots)
  chromium fonts-noto-color-emoji
)
# Node and npm from Debian only when no node is on the path: one installed otherwise is kept.
if ! command -v node >/dev/null; then packages+=(nodejs npm); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The browser tests' driver, exactly as the lock file pins it, again whenever the lock file is
# newer than the install. It drives the system's chromium and never downloads a browser.
browser_tests="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
if [ ! -d "$browser_tests/node_modules" ] ||
  [ "$browser_tests/package-lock.json" -nt "$browser_tests/node_modules" ]; then
  (cd "$browser_tests" && npm ci --no-audit --no-fund --loglevel=error)
  touch "$browser_tests/node_modules"
fi
