#!/usr/bin/env bash
# The browser tests: the page's module built (by the build's tarvex_web target, or
# here), playwright-core from the committed lock file, then node's test runner.
# Usage: run.sh BUILD_DIR WORK_DIR. Exit 77 (skipped) when something is missing.
set -euo pipefail
build=$1 work=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
skip() { echo "SKIPPED: $*"; exit 77; }

command -v emcmake >/dev/null || skip "emscripten is missing (scripts/setup.sh installs it)"
chromium=$(command -v "${TARVEX_CHROMIUM:-chromium}" || true)
[ -n "$chromium" ] || skip "chromium is missing (scripts/setup.sh installs it)"
command -v node >/dev/null && command -v npm >/dev/null || skip "node and npm are missing"
command -v python3 >/dev/null || skip "python3 is missing (the relay)"
[ -x "$build/tools/avrsim/tarvex-avrsim" ] || skip "tarvex-avrsim is not built (libsimavr-dev)"
[ -f "$build/firmware/tarvex-boot-atmega328p.elf" ] || skip "the bootloader is not built (gcc-avr)"
[ -f "$build/tests/firmware/images/app-atmega328p.hex" ] || skip "the test images are not built"

web="$build/web"
[ -f "$web/tarvex.wasm" ] || TARVEX_WEB_BUILD="$web" bash "$root/scripts/web.sh" >/dev/null

# playwright-core, as the lock file pins it; it never downloads a browser.
node_dir="$work/node"
mkdir -p "$node_dir"
if ! cmp -s "$here/package-lock.json" "$node_dir/package-lock.json" || [ ! -d "$node_dir/node_modules" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$node_dir/"
  (cd "$node_dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund >/dev/null) ||
    skip "npm ci could not install playwright-core (no registry?)"
fi

export TARVEX_BUILD="$build" TARVEX_WEB_BUILD="$web" TARVEX_NODE_MODULES="$node_dir/node_modules"
export TARVEX_CHROMIUM="$chromium" TARVEX_WEB_ARTEFACTS="$work/artefacts"
rm -rf "$work/artefacts"
exec node --test --test-concurrency=1 --test-reporter=spec "$here/web_test.mjs"
