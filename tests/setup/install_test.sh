#!/usr/bin/env bash
# `cmake --install` of a build folder into a scratch prefix: it must succeed, install the two
# programs and the example page, and either install both man pages or say why it does not.
#
#   tests/setup/install_test.sh BUILD_DIR
set -uo pipefail
BUILD=$(cd "$1" && pwd)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/cv-install-test.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
passed=0 failed=0
ok() { passed=$((passed + 1)); echo "ok: $1"; }
bad() { failed=$((failed + 1)); echo "FAILED: $1"; shift; for l in "$@"; do echo "    $l"; done; }

RC=0
out=$(cmake --install "$BUILD" --prefix "$WORK/prefix" 2>&1) || RC=$?
missing=""
for f in bin/corvane-voza bin/cvl-sim share/corvane-voza/web/index.html share/corvane-voza/web/voza-client.js \
  share/doc/corvane-voza/README.md share/doc/corvane-voza/copyright share/applications/corvane-voza.desktop \
  lib/systemd/user/corvane-voza.service; do
  [ -e "$WORK/prefix/$f" ] || missing+=" $f"
done
if [ $RC = 0 ] && [ -z "$missing" ] && [ -x "$WORK/prefix/bin/corvane-voza" ]; then
  ok "cmake --install of $(basename "$BUILD") puts the programs, the page, the documentation, the launcher and the user unit in place"
else
  bad "cmake --install of $(basename "$BUILD")" "status $RC" "missing:$missing" "$out"
fi

man=0
for n in corvane-voza cvl-sim; do [ -f "$WORK/prefix/share/man/man1/$n.1.gz" ] && man=$((man + 1)); done
if [ $man = 2 ] || { [ $man = 0 ] && grep -qiE 'man pages?.*not|not installed: .*\.1\.gz' <<<"$out"; }; then
  ok "the man pages are installed, or cmake --install says that they are not ($man of 2 installed)"
else
  bad "man pages: $man of 2 installed, and nothing said about the rest" "$out"
fi

echo "$passed passed, $failed failed"
[ $failed = 0 ]
