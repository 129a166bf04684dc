#!/usr/bin/env bash
# Builds the Qt-free core (src/seams, src/protocol, src/image) and its tests for 64-bit Windows
# with mingw-w64, and runs the tests under wine, with no display.
# Build folder: build-windows (or $TARVEX_WINDOWS_BUILD).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${TARVEX_WINDOWS_BUILD:-build-windows}"
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)

# Not for Windows: a FIFO and a file without read permission have no counterpart there.
skipped=(
  LoadFlashHex.AFileThatCannotBeReadIsReportedAndChangesNothing
  LoadEepromHex.MissingOrUnreadableFilesChangeNothing
  LoadFlashHex.AFileWithoutReadPermission
)
# Known to fail on Windows (none now); a test put here is run on its own and said
# when it passes again.
known=()

start=$(date +%s)
cmake -S cmake/windows-core -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$build" -j "${TARVEX_JOBS:-$(nproc)}"
built=$(date +%s)

# A prefix of its own, no display, no installer dialogs: nothing to wait for.
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/tarvex-wine.XXXXXX")
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
timeout 180 "$wine" wineboot --init </dev/null >/dev/null 2>&1 || echo "wineboot did not finish; trying the tests anyway"

filter="-$(IFS=:; echo "${skipped[*]}${known[*]:+:${known[*]}}")"
status=0
for exe in "$build/tests/protocol/protocol_tests.exe" "$build/tests/image/image_tests.exe"; do
  echo "== wine $(basename "$exe")"
  timeout 300 "$wine" "$exe" --gtest_filter="$filter" --gtest_brief=1 </dev/null || status=1
done
# Say when a known failure is mended, so that it can come off the list.
if [ ${#known[@]} -eq 0 ]; then
  :
elif timeout 300 "$wine" "$build/tests/image/image_tests.exe" --gtest_filter="$(IFS=:; echo "${known[*]}")" \
  --gtest_brief=1 </dev/null >/dev/null 2>&1; then
  echo "now passing under wine, take off the known list: ${known[*]}"
else
  echo "still failing under wine, as known: ${known[*]}"
fi
echo "Windows build of the core: built in $((built - start)) s, tests under wine in $(($(date +%s) - built)) s;" \
  "left out: ${skipped[*]} ${known[*]}"
exit $status
