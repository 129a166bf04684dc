#!/usr/bin/env bash
# Configures and builds everything into build/ (or $TARVEX_BUILD).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build="${TARVEX_BUILD:-build}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)"
