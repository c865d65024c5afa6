#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run, test and benchmark.
# Non-interactive and idempotent: packages already present are left as they are.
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
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
