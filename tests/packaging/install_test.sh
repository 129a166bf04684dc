#!/usr/bin/env bash
# cmake --install into a staging root: every file in place, a valid desktop entry,
# the right versions, and man pages that document every option of --help.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail
BUILD=$1 SOURCE=$2 VERSION=$3
. "$SOURCE/tests/packaging/common.sh"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage" cmake --install "$BUILD" --prefix /usr >"$stage/install.log" || {
  cat "$stage/install.log"
  fail "cmake --install failed"
}
root=$stage/usr
check_files "$root"

desktop-file-validate "$root/share/applications/tarvex.desktop" || fail "desktop-file-validate"
grep -qx 'Exec=tarvex' "$root/share/applications/tarvex.desktop" || fail "the desktop entry does not start tarvex"
grep -qx 'Icon=tarvex' "$root/share/applications/tarvex.desktop" || fail "the desktop entry names another icon"

# Nothing outside the prefix.
extra=$(cd "$stage" && find . -mindepth 1 -maxdepth 1 ! -name usr ! -name install.log)
[ -z "$extra" ] || fail "installed outside the prefix: $extra"

check_versions "$root/bin"
# A mistyped option stops the window before it opens, with the reason.
set +e
err=$(QT_QPA_PLATFORM=offscreen "$root/bin/tarvex" --versoin 2>&1 >/dev/null)
rc=$?
set -e
[ $rc -eq 2 ] && grep -q "Unknown option 'versoin'" <<<"$err" || fail "tarvex --versoin: exit $rc, said: $err"
check_man_pages "$root/bin" "$root/share/man/man1"
check_readme_advice "$root"
echo "install: $(expected_files | wc -l) files in place"
