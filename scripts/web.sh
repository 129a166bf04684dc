#!/usr/bin/env bash
# Builds the page's WebAssembly module with Debian's emscripten into build-web/
# (tarvex.js, tarvex.wasm and the page's files beside them).
set -euo pipefail
cd "$(dirname "$0")/.."
out="${TARVEX_WEB_BUILD:-build-web}"
if ! command -v emcmake >/dev/null; then
  echo "emscripten is missing: scripts/setup.sh installs it" >&2
  exit 1
fi
# emcc runs its JavaScript optimizer under Node and finds Debian's acorn there only.
export NODE_PATH="${NODE_PATH:+$NODE_PATH:}/usr/share/nodejs"
# The system cache is read-only for other users: they build the libraries once in their own.
if [ ! -w "$(em-config CACHE 2>/dev/null || echo /usr/share/emscripten/cache)" ]; then
  export EM_CACHE="${EM_CACHE:-$HOME/.cache/tarvex-emscripten}"
fi
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
emcmake cmake -S web -B "$out" "${generator[@]}" -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null
cmake --build "$out" -j "${TARVEX_JOBS:-6}"
ls -l "$out/tarvex.wasm" "$out/tarvex.js"
