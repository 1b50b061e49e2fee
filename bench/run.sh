#!/usr/bin/env bash
# Builds in Release and runs every benchmark; prints one table.
#   bench/run.sh [--runs N] [--markdown FILE] [--slow-serial] [--only serial|pyvisa|size|link]
# --slow-serial adds a whole update over a 115200-baud serial line, which
# takes about 7 minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
. scripts/generator.sh
choose_generator build-bench
cmake -S . -B build-bench "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DBENCHFW_BUILD_TESTS=OFF \
  -DBENCHFW_PLACEHOLDER_IMAGES=ON >/dev/null
cmake --build build-bench --target benchfw benchfw-sim transfer_bench benchfw_visa_shared -j "$(nproc)" >/dev/null
exec /usr/bin/python3 bench/bench.py build-bench "$@"
