#!/usr/bin/env bash
# Grabs the windows (QWidget::grab) while they program the virtual target, into
# docs/img: main-window.png during a flash run, monitor.png, about.png.
# Builds nothing new: run scripts/build.sh first (or set TARVEX_BUILD).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${TARVEX_BUILD:-build}"
for exe in "$build/src/ui/tarvex-screenshots" "$build/tools/target/tarvex-target"; do
  if [ ! -x "$exe" ]; then
    echo "screenshots: $exe is missing; run scripts/build.sh first" >&2
    exit 1
  fi
done
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
"$build/src/ui/tarvex-screenshots" "$build/tools/target/tarvex-target" docs/img
