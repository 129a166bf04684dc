#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds, and runs every test, with $TARVEX_JOBS
# jobs (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
build="${TARVEX_BUILD:-build}"
jobs="${TARVEX_JOBS:-$(nproc)}"
# The tests are CTest's switch: a folder configured without them gets them back.
cmake -S . -B "$build" -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" -j "$jobs"
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300
# Built without its tests, the project needs neither GoogleTest nor QtTest.
cmake -S . -B "$build-notests" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_Qt6Test=ON >/dev/null
cmake --build "$build-notests" -j "$jobs"
# The virtual target's way of seeing its host where there is no inotify, tried here.
cmake -S . -B "$build-hangup" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_WITH_QT=OFF \
  -DCMAKE_CXX_FLAGS=-DTARVEX_PTY_HANGUP_WATCH >/dev/null
cmake --build "$build-hangup" -j "$jobs" --target target_tests caterina_tests tarvex-target
ctest --test-dir "$build-hangup/tests/target" --output-on-failure -j "$jobs" --timeout 300
# The Qt-free core and its tests, built for Windows and run under wine.
bash scripts/cross-windows.sh
# Then the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, and
# the fuzz targets for a bounded number of runs.
bash scripts/sanitize.sh
bash scripts/fuzz.sh
