#!/usr/bin/env bash
# lintian --pedantic on the Debian package: no error and no warning. Exits 77
# (skipped) where lintian is not installed.
# Usage: lintian_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
BUILD=$1 SOURCE=$2
. "$SOURCE/tests/packaging/common.sh"

if ! command -v lintian >/dev/null; then
  echo "lintian is not installed (Debian: lintian, scripts/setup.sh installs it): not checked"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
deb=$(build_deb "$work")
# Info lines are shown too, so that they are seen; only E: and W: fail, and lintian
# failing to run at all.
set +e
report=$(lintian --pedantic --display-info --fail-on error,warning --tag-display-limit 0 "$deb" 2>&1)
rc=$?
set -e
report=$(grep -v 'running with root privileges' <<<"$report" || true)
[ -z "$report" ] || echo "$report"
if [ $rc -ne 0 ] || grep -Eq '^[EW]: ' <<<"$report"; then
  fail "lintian (exit $rc) reports errors or warnings on $(basename "$deb")"
fi
echo "lintian --pedantic: no error, no warning on $(basename "$deb")"
