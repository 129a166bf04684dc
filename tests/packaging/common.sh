# Shared by the packaging tests: what an installation holds, and checks on it.

fail() { echo "FAIL: $*" >&2; exit 1; }

# Builds the package of BUILD into DIR/out and prints its path.
build_deb() {
  local dir=$1 debs
  (cd "$dir" && cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$dir/out" >"$dir/cpack.log" 2>&1) || {
    cat "$dir/cpack.log" >&2
    fail "cpack -G DEB failed"
  }
  debs=("$dir"/out/tarvex_*.deb)
  [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "no single tarvex_*.deb in $(ls "$dir/out")"
  echo "${debs[0]}"
}

# The files every installation must hold, relative to the prefix.
expected_files() {
  echo bin/tarvex
  echo bin/tarvex-cli
  echo bin/tarvex-target
  echo share/applications/tarvex.desktop
  echo share/icons/hicolor/scalable/apps/tarvex.svg
  for size in 16 22 24 32 48 64 128 256; do echo "share/icons/hicolor/${size}x${size}/apps/tarvex.png"; done
  for page in tarvex tarvex-cli tarvex-target; do echo "share/man/man1/$page.1.gz"; done
  echo share/bash-completion/completions/tarvex-cli
  echo share/zsh/vendor-completions/_tarvex-cli
  echo share/fish/vendor_completions.d/tarvex-cli.fish
  echo lib/udev/rules.d/60-tarvex.rules
  echo share/doc/tarvex/copyright
  echo share/doc/tarvex/changelog.gz
  echo share/doc/tarvex/README.md
  echo share/doc/tarvex/THIRD-PARTY-NOTICES
  echo share/lintian/overrides/tarvex
  # The bootloader builds an ISP programmer takes, when the build made them.
  for fw in "$BUILD"/firmware/tarvex-boot-*.hex; do
    [ -f "$fw" ] && echo "share/tarvex/firmware/$(basename "$fw")"
  done
  # The page, when emscripten built it.
  if [ -f "$BUILD/web/tarvex.wasm" ]; then
    for f in index.html page.js page.css tarvex.js tarvex.wasm; do echo "share/tarvex/web/$f"; done
  fi
  return 0
}

# Every file of expected_files under ROOT/PREFIX.
check_files() {
  local root=$1 missing=0 f
  while read -r f; do
    if [ ! -f "$root/$f" ]; then echo "missing: $f" >&2; missing=1; fi
  done < <(expected_files)
  [ $missing -eq 0 ] || fail "files missing under $root"
  # The firmware's .elf files are for the simulator in the build folder, not for a board.
  if compgen -G "$root/share/tarvex/firmware/*.elf" >/dev/null; then fail "firmware .elf files installed"; fi
  for f in "$root"/share/man/man1/*.1.gz "$root"/share/doc/tarvex/changelog.gz; do
    gzip -t "$f" || fail "$f is not gzip"
  done
  for f in tarvex tarvex-cli tarvex-target; do
    [ -x "$root/bin/$f" ] || fail "$f is not executable"
  done
  for size in 16 22 24 32 48 64 128 256; do
    file "$root/share/icons/hicolor/${size}x${size}/apps/tarvex.png" | grep -q "PNG image data, $size x $size" ||
      fail "${size}x${size}/apps/tarvex.png is not a $size x $size PNG"
  done
}

# The options a help text lists ("  -P,--port TEXT  ...", "  -h, --help  ...").
help_options() {
  grep -E '^ +-' | sed -E 's/^ +//; s/ {2,}.*//; s/ [^-].*//' | tr ',' '\n' | sed -E 's/^ +//; s/[ =].*//' |
    grep -E '^-' | sort -u
}

# The subcommands tarvex-cli --help lists.
cli_subcommands() {
  "$1" --help | awk '/^Subcommands:$/ { on = 1; next } on && /^  [a-z]/ { print $1 }'
}

# Every option of each --help (tarvex-cli: of each subcommand too) in the man page.
check_man_pages() {
  local bindir=$1 mandir=$2 program text opt
  for program in tarvex tarvex-cli tarvex-target; do
    [ -f "$mandir/$program.1.gz" ] || fail "no man page $program.1.gz"
    text=$(zcat "$mandir/$program.1.gz" | sed -E 's/\\f[BIRP]//g; s/\\-/-/g')
    local helps
    if [ "$program" = tarvex-cli ]; then
      helps=$("$bindir/$program" --help; for sub in $(cli_subcommands "$bindir/$program"); do "$bindir/$program" $sub --help; done)
    else
      helps=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$bindir/$program" --help)
    fi
    local options
    options=$(help_options <<<"$helps")
    [ -n "$options" ] || fail "no options found in $program --help"
    while read -r opt; do
      grep -Eq -- "(^|[^A-Za-z0-9-])${opt}([^A-Za-z0-9-]|\$)" <<<"$text" ||
        fail "$program.1 does not document $opt"
    done <<<"$options"
  done
}

check_versions() {
  local bindir=$1 program out
  for program in tarvex tarvex-cli tarvex-target; do
    out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$bindir/$program" --version) || fail "$program --version failed"
    [ "$out" = "$program $VERSION" ] || fail "$program --version printed \"$out\", not \"$program $VERSION\""
  done
}

# The advice for a board that never answers names the README where ROOT/PREFIX holds
# it, found from where the program is, whatever prefix the build was configured for.
check_readme_advice() {
  local prefix=$1 said
  said=$(python3 - "$prefix/bin/tarvex-cli" "$SOURCE/examples/blink/blink.hex" <<'PY'
import os, pty, subprocess, sys
master, slave = pty.openpty()
run = subprocess.run([sys.argv[1], "program", "-P", os.ttyname(slave), "-f", sys.argv[2], "--timeout", "1", "-q"],
                     capture_output=True, text=True, timeout=30)
print(run.stderr)
PY
)
  grep -qF "(see $prefix/share/doc/tarvex/firmware-README.md)" <<<"$said" ||
    fail "the advice names another README: $said"
}
