#!/usr/bin/env bash
# Configures and builds everything into build/ (or $TARVEX_BUILD), with
# $TARVEX_JOBS jobs (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build="${TARVEX_BUILD:-build}"
jobs="${TARVEX_JOBS:-$(nproc)}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs"
