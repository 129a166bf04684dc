#!/usr/bin/env bash
# cpack -G DEB: the package's fields, Depends on the Qt 6 libraries, every file,
# and the programs run from a dpkg -x staging root.
# Usage: deb_test.sh BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail
BUILD=$1 SOURCE=$2 VERSION=$3
. "$SOURCE/tests/packaging/common.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
deb=$(build_deb "$work")

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tarvex ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$VERSION" ] || fail "Version: $(field Version)"
[ "$(field Section)" = electronics ] || fail "Section: $(field Section)"
grep -Eq '^[^<>]+ <[^<>@ ]+@[^<>@ ]+\.[^<>@ ]+>$' <<<"$(field Maintainer)" || fail "Maintainer: $(field Maintainer)"
[ "$(field Recommends)" = bash-completion ] || fail "Recommends: $(field Recommends)"
field Description | grep -q "serial bootloader" || fail "Description: $(field Description)"
field Description | grep -q "ELF or raw binary files" || fail "Description names one file format: $(field Description)"
depends=$(field Depends)
names=$(sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends")
for lib in libqt6core6 libqt6gui6 libqt6widgets6 libqt6serialport6 libc6 libstdc++6; do
  grep -qxF "$lib" <<<"$names" || fail "Depends lacks $lib: $depends"
done

dpkg -x "$deb" "$work/root"
check_files "$work/root/usr"
check_versions "$work/root/usr/bin"
check_readme_advice "$work/root/usr"

# The installed command line reads an example as a request for 128-byte pages would,
# and says what the program of the build folder says.
example=$SOURCE/examples/blink/blink.hex
out=$("$work/root/usr/bin/tarvex-cli" inspect -f "$example" --page-size 128) ||
  fail "installed tarvex-cli inspect failed: $out"
grep -q "^Flash Hex File OK [0-9]* Bytes" <<<"$out" || fail "inspect printed: $out"
grep -q "^[0-9]* pages of 128 bytes" <<<"$out" || fail "inspect printed: $out"
[ "$out" = "$("$BUILD/src/app/tarvex-cli" inspect -f "$example" --page-size 128)" ] ||
  fail "the installed tarvex-cli reads $example otherwise than the built one"
echo "deb: $(basename "$deb"), Depends: $depends"
