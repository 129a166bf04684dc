#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-serialport-dev libcli11-dev libudev-dev libelf-dev
  gcc-avr binutils-avr avr-libc simavr libsimavr-dev
  clang libclang-rt-14-dev
  xvfb xauth fonts-liberation fonts-nanum
  # icon sizes, man pages, the Debian package and its tests
  qt6-svg-dev help2man desktop-file-utils dpkg-dev file zsh fish lintian bash-completion
  # the core's tests built for Windows and run under wine
  g++-mingw-w64-x86-64-posix wine64
  arduino-core-avr avrdude
  # the page's WebAssembly build and its tests in a real browser
  emscripten node-acorn chromium
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
