#!/usr/bin/env bash
# The page's programming time over tarvex-cli's, through one relay to simulated boards.
# Usage: bench/web/run.sh [BUILD_DIR] [RUNS] [--realtime]; needs the build with its web/ module,
# chromium, and playwright-core (npm ci into BUILD_DIR/bench-web-node).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
node_dir="$build/bench-web-node"
mkdir -p "$node_dir"
if [ ! -d "$node_dir/node_modules" ]; then
  cp "$root/tests/web/package.json" "$root/tests/web/package-lock.json" "$node_dir/"
  (cd "$node_dir" && npm ci --ignore-scripts --no-audit --no-fund >/dev/null)
fi
[ -f "$build/web/tarvex.wasm" ] || TARVEX_WEB_BUILD="$build/web" bash "$root/scripts/web.sh" >/dev/null
TARVEX_NODE_MODULES="$node_dir/node_modules" node "$root/bench/web/bench.mjs" "$build" "${2:-3}" ${3:+"$3"}
TARVEX_NODE_MODULES="$node_dir/node_modules" node "$root/bench/web/idle.mjs" "$build"
