#!/usr/bin/env bash
# --protocol auto on every simulated real board, in real time: the time from the reset
# (the port's open) to the protocol and rate found, per board and overall. Builds nothing:
#   bench/auto/run.sh BUILD_DIR [RUNS]
set -euo pipefail
build="${1:?usage: run.sh BUILD_DIR [RUNS]}"
for exe in "$build/src/app/tarvex-cli" "$build/tools/avrsim/tarvex-avrsim"; do
  [ -x "$exe" ] || { echo "run.sh: $exe is not built" >&2; exit 2; }
done
exec python3 "$(dirname "$0")/auto_bench.py" "$build" "${2:-3}"
