#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
build="${TARVEX_BUILD:-build}"
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300
# Then the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, and
# the fuzz targets for a bounded number of runs.
bash scripts/sanitize.sh
bash scripts/fuzz.sh
