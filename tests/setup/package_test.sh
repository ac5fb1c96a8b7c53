#!/usr/bin/env bash
# The Debian package, as a user gets it: builds it twice with ./dev package (a release build of
# its own in build-release/, the second time from an empty folder) and checks that both are the
# same bytes, has lintian check it (any error or warning fails), lists it, unpacks it into a
# scratch folder, checks what Debian asks of it (copyright, changelog, hardened programs, man
# pages compressed without a time, a valid desktop launcher, a user unit that nothing turns on),
# runs the unpacked programs (the version line, the usage texts, the bridge and the simulator
# serving on loopback), reads the man pages against the programs' own usage texts, and asks apt
# whether every package it depends on exists and whether it would install on a system that has
# nothing yet.
#
#   tests/setup/package_test.sh [--no-build]     (--no-build: test the .deb already built, once)
#
# The programs run inside a private network namespace with only loopback, where the system
# allows one.
set -uo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
VERSION=$(sed -n 's/^project(corvane_voza VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
ARCH=$(dpkg --print-architecture)
DEB=$ROOT/build-release/corvane-voza_${VERSION}_${ARCH}.deb

if [ "${CV_PACKAGE_INSIDE:-}" != 1 ]; then
  # Two builds, the second from an empty build folder, must give the same bytes. What differs
  # is named: the archive's listings (times, order, modes) and each file whose content differs.
  CV_SAME=skipped
  # One time for both builds, even when a commit lands between them.
  if [ -z "${SOURCE_DATE_EPOCH:-}" ] && SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null); then
    export SOURCE_DATE_EPOCH
  fi
  if [ "${1:-}" != --no-build ]; then
    t=$SECONDS
    ./dev package || { echo "FAILED: ./dev package"; exit 1; }
    echo "=== package built in $((SECONDS - t)) s"
    FIRST=$(mktemp "${TMPDIR:-/tmp}/cv-first-deb.XXXXXX")
    cp "$DEB" "$FIRST"
    rm -rf build-release
    t=$SECONDS
    ./dev package >/dev/null || { echo "FAILED: the second ./dev package"; rm -f "$FIRST"; exit 1; }
    echo "=== package built again from an empty build folder in $((SECONDS - t)) s"
    if cmp -s "$FIRST" "$DEB"; then
      CV_SAME=yes
    else
      CMP=$(mktemp -d "${TMPDIR:-/tmp}/cv-deb-cmp.XXXXXX")
      dpkg-deb -c "$FIRST" >"$CMP/list1"
      dpkg-deb -c "$DEB" >"$CMP/list2"
      dpkg-deb -R "$FIRST" "$CMP/1"
      dpkg-deb -R "$DEB" "$CMP/2"
      CV_SAME="listing: $(diff "$CMP/list1" "$CMP/list2" | grep '^[<>]' | head -n 6 | tr '\n' '|') files: $(diff -rq "$CMP/1" "$CMP/2" | head -n 6 | tr '\n' '|')"
      rm -rf "$CMP"
    fi
    rm -f "$FIRST"
  fi
  export CV_SAME
  [ -f "$DEB" ] || { echo "FAILED: no $DEB"; exit 1; }
  # apt answers from its package lists; a machine that never fetched them gets them now, while
  # the network is still there.
  if ! apt-cache show libc6 >/dev/null 2>&1; then
    apt-get -o DPkg::Lock::Timeout=600 update -q >/dev/null || true
  fi
  export CV_PACKAGE_INSIDE=1
  if unshare -n true 2>/dev/null; then
    exec unshare -n bash -c 'ip link set lo up && exec "$@"' bash "$0" "$@"
  fi
  echo "warning: no private network namespace here; the unpacked programs use this computer's loopback" >&2
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/cv-package-test.XXXXXX")
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
passed=0 failed=0
ok() { passed=$((passed + 1)); echo "ok: $1"; }
bad() { failed=$((failed + 1)); echo "FAILED: $1"; shift; for l in "$@"; do echo "    $l"; done; }

# ---------------------------------------------------------------------------------------------
# Contents.

contents=$(dpkg-deb -c "$DEB" | awk '{print $6}' | sed 's|^\./|/|')
missing=""
for f in /usr/bin/corvane-voza /usr/bin/cvl-sim \
  /usr/share/man/man1/corvane-voza.1.gz /usr/share/man/man1/cvl-sim.1.gz \
  /usr/share/corvane-voza/web/index.html /usr/share/doc/corvane-voza/README.md \
  /usr/share/doc/corvane-voza/copyright /usr/share/doc/corvane-voza/changelog.gz /usr/share/doc/corvane-voza/LICENSE \
  /usr/share/applications/corvane-voza.desktop /usr/lib/systemd/user/corvane-voza.service; do
  grep -qx -- "$f" <<<"$contents" || missing+=" $f"
done
if [ -f docs/protocol.md ] && ! grep -qx /usr/share/doc/corvane-voza/docs/protocol.md <<<"$contents"; then
  missing+=" /usr/share/doc/corvane-voza/docs/protocol.md"
fi
if [ -f examples/sim/README.md ] && ! grep -qx /usr/share/doc/corvane-voza/examples/sim/README.md <<<"$contents"; then
  missing+=" /usr/share/doc/corvane-voza/examples/sim/README.md"
fi
for f in $(cd examples/web && find . -maxdepth 1 -type f \( -name '*.js' -o -name '*.html' -o -name '*.css' -o -name '*.d.ts' \) | sed 's|^\./||'); do
  grep -qx -- "/usr/share/corvane-voza/web/$f" <<<"$contents" || missing+=" web/$f"
done
if [ -d examples/web/node_modules/uplot/dist ] &&
  ! grep -q '^/usr/share/corvane-voza/web/node_modules/uplot/dist/.' <<<"$contents"; then
  missing+=" web/node_modules/uplot/dist"
fi
stray=$(grep -E '/package(-lock)?\.json$|/node_modules/' <<<"$contents" |
  grep -vE '^/usr/share/corvane-voza/web/node_modules/(uplot/?|uplot/dist(/.*)?|uplot/LICENSE)?$' | tr '\n' ' ')
outside=$(grep -vE '^/usr/(bin|share/(man/man1|corvane-voza|doc/corvane-voza|applications|lintian/overrides)|lib/systemd/user)(/|$)|^/usr/(lib|lib/systemd|share|share/man|share/doc|share/lintian)?/?$|^/$' <<<"$contents" | tr '\n' ' ')
if [ -z "$missing" ] && [ -z "$stray" ] && [ -z "$outside" ]; then
  ok "the package holds both programs, their man pages, the example page, the documentation with copyright and changelog, the launcher and the user unit, and nothing else"
else
  bad "package contents" "missing:$missing" "not wanted: $stray" "outside the package's folders: $outside"
fi

ZIP=build-windows/corvane-voza-$VERSION-windows-amd64.zip
if [ -f "$ZIP" ]; then
  if cmp -s "$ZIP" "build-release/${ZIP##*/}"; then
    ok "the Windows zip lies beside the .deb"
  else
    bad "the Windows zip was built but not copied beside the .deb"
  fi
fi

field() { dpkg-deb -f "$DEB" "$1"; }
if [ "$(field Package)" = corvane-voza ] && [ "$(field Version)" = "$VERSION" ] && [ "$(field Architecture)" = "$ARCH" ] &&
  [ -n "$(field Description)" ] && [ -n "$(field Maintainer)" ]; then
  ok "control fields: corvane-voza $VERSION $ARCH, with a maintainer and a description"
else
  bad "control fields" "$(dpkg-deb -f "$DEB")"
fi

case $CV_SAME in
  yes) ok "two ./dev package runs, the second from an empty build folder, give the same bytes" ;;
  skipped) echo "skipped: --no-build, so the package was not built twice" ;;
  *) bad "two ./dev package runs give different packages" "$CV_SAME" ;;
esac

# lintian, as Debian's archive would run it: any error or warning fails (the package's own
# overrides, each with its reason, are honoured); the informational tags are shown.
RC=0
lint=$(lintian --fail-on error,warning --display-info "$DEB" 2>&1 | grep -v 'running with root privileges') || RC=$?
if [ $RC = 0 ] && ! grep -qE '^[EW]: ' <<<"$lint"; then
  ok "lintian finds no error and no warning$(grep -cE '^I: ' <<<"$lint" | sed 's/^0$//; s/^[0-9][0-9]*$/ (& informational tags)/')"
  grep -E '^I: ' <<<"$lint" | sed 's/^/    /'
else
  bad "lintian" "status $RC" "$lint"
fi

dpkg-deb -x "$DEB" "$WORK/root"
D=$WORK/root/usr/share/doc/corvane-voza

# Every compressed file as Debian wants it: gzip's best compression (XFL 2), and neither a file
# name nor a time in the header.
badgz=""
while IFS= read -r gz; do
  hdr=$(od -An -tu1 -N9 "$gz" | tr -s ' ')
  read -r id1 id2 _ flg m1 m2 m3 m4 xfl <<<"$hdr"
  if [ "$id1 $id2" != "31 139" ] || [ $((flg & 8)) != 0 ] || [ "$m1$m2$m3$m4" != 0000 ] || [ "$xfl" != 2 ]; then
    badgz+=" ${gz#"$WORK/root"} (header $hdr)"
  fi
done < <(find "$WORK/root" -name '*.gz' -type f)
if [ -z "$badgz" ]; then
  ok "the man pages and the changelog are compressed with gzip -9n (no name, no time in the header)"
else
  bad "compressed files" "$badgz"
fi

copyright=$(cat "$D/copyright")
missing=""
for w in '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' '^Files: \*$' \
  'Corvane Voza authors' '^License: Expat$' 'Victor Zverovich' 'Niels Lohmann' '^License: BSL-1.0$' \
  'GCC RUNTIME LIBRARY EXCEPTION' 'GPL-3'; do
  grep -qE -- "$w" <<<"$copyright" || missing+=" '$w'"
done
if [ -d "$WORK/root/usr/share/corvane-voza/web/node_modules/uplot" ]; then
  grep -q 'Leon Sorokin' <<<"$copyright" || missing+=" 'uPlot (Leon Sorokin)'"
fi
license_names=$(sed -n 's/^License: //p' <<<"$copyright" | sort)
undefined=$(comm -23 <(sort -u <<<"$license_names") <(sort <<<"$license_names" | uniq -d))
if [ -z "$missing" ] && [ -z "$undefined" ]; then
  ok "copyright is machine-readable and names the built-in and shipped parts with their licence texts"
else
  bad "copyright" "missing:$missing" "licences named without their text: $(echo $undefined)"
fi

first=$(gzip -dc "$D/changelog.gz" | head -n 1)
if [ "$first" = "corvane-voza ($VERSION) unstable; urgency=medium" ]; then
  ok "changelog.gz opens with the entry of $VERSION"
else
  bad "changelog.gz" "$first"
fi

# The programs as dpkg-buildflags hardens them: PIE, full RELRO with -z now, stack protector,
# fortified calls.
unhardened=""
for p in corvane-voza cvl-sim; do
  f=$WORK/root/usr/bin/$p
  # (whole outputs first: grep -q ending a pipe early would fail it under pipefail)
  hdr=$(readelf -hW "$f") seg=$(readelf -lW "$f") dyn=$(readelf -dW "$f") syms=$(readelf --dyn-syms -W "$f")
  grep -q 'Type: *DYN' <<<"$hdr" || unhardened+=" $p:no-PIE"
  grep -q GNU_RELRO <<<"$seg" || unhardened+=" $p:no-RELRO"
  grep -qE 'FLAGS.*(BIND_NOW|NOW)' <<<"$dyn" || unhardened+=" $p:no-bindnow"
  grep -q '__stack_chk_fail' <<<"$syms" || unhardened+=" $p:no-stack-protector"
  grep -qE '__[a-z]+_chk' <<<"$syms" || unhardened+=" $p:no-fortify"
done
if [ -z "$unhardened" ]; then
  ok "both programs are PIE with RELRO and -z now, a stack protector and fortified calls"
else
  bad "hardening" "$unhardened"
fi

RC=0
dfv=$(desktop-file-validate "$WORK/root/usr/share/applications/corvane-voza.desktop" 2>&1) || RC=$?
if [ $RC = 0 ] && [ -z "$dfv" ] && grep -qx 'Terminal=true' "$WORK/root/usr/share/applications/corvane-voza.desktop" &&
  grep -qx 'Exec=corvane-voza' "$WORK/root/usr/share/applications/corvane-voza.desktop"; then
  ok "the launcher is a valid desktop entry that opens the bridge in a terminal"
else
  bad "the launcher" "status $RC" "$dfv"
fi

unit=$WORK/root/usr/lib/systemd/user/corvane-voza.service
enabled=$(grep -E '\.wants/|^/etc/' <<<"$contents" | tr '\n' ' ')
scripts=$(dpkg-deb -I "$DEB" | grep -oE '(pre|post)(inst|rm)' | tr '\n' ' ')
if grep -qx 'ExecStart=/usr/bin/corvane-voza' "$unit" && grep -qx 'WantedBy=default.target' "$unit" &&
  [ -z "$enabled" ] && [ -z "$scripts" ]; then
  ok "the user unit starts the installed bridge, and nothing in the package turns it on"
else
  bad "the user unit" "$(cat "$unit")" "enabled by: $enabled" "maintainer scripts: $scripts"
fi

# ---------------------------------------------------------------------------------------------
# The unpacked programs.

BIN=$WORK/root/usr/bin
unresolved=$(ldd "$BIN/corvane-voza" "$BIN/cvl-sim" 2>&1 | grep -E 'not found|not a dynamic' | tr '\n' ' ')
if [ -z "$unresolved" ]; then
  ok "every shared library of the unpacked programs is found"
else
  bad "shared libraries" "$unresolved"
fi

RC=0
line=$(env -u XDG_CONFIG_HOME HOME="$WORK/home" timeout 10 "$BIN/corvane-voza" -dir "$WORK/settings" version 2>&1) || RC=$?
if [ $RC = 0 ] && [ "$line" = "Corvane Voza $VERSION (linux/amd64)" ]; then
  ok "the unpacked corvane-voza prints: $line"
else
  bad "corvane-voza version" "status $RC" "$line"
fi

RC=0
sim_usage=$(timeout 10 "$BIN/cvl-sim" -h 2>&1) || RC=$?
if [ $RC = 0 ] && grep -q -- '-addr' <<<"$sim_usage" && grep -q -- '-unit' <<<"$sim_usage" && grep -q -- '-demo' <<<"$sim_usage"; then
  ok "the unpacked cvl-sim -h prints its usage and ends with status 0"
else
  bad "cvl-sim -h" "status $RC" "$sim_usage"
fi

RC=0
bridge_usage=$(env -u XDG_CONFIG_HOME HOME="$WORK/home" timeout 10 "$BIN/corvane-voza" -h 2>&1) || RC=$?
[ $RC = 0 ] || bad "corvane-voza -h" "status $RC" "$bridge_usage"

# man_covers NAME USAGE: every flag and every command word of USAGE appears in NAME's man page.
man_covers() {
  local name=$1 usage=$2 page missing="" w
  page=$(gzip -dc "$WORK/root/usr/share/man/man1/$name.1.gz" | sed 's/\\-/-/g; s/\\f[BIRP]//g')
  for w in $(grep -oE '^  -[a-z][a-z0-9-]*' <<<"$usage" | tr -d ' '); do
    grep -qE -- "(^| )$w( |$)" <<<"$page" || missing+=" $w"
  done
  for w in $(sed -n '/^Usage:$/,/^$/p' <<<"$usage" | awk 'NF >= 2 && $2 !~ /^\[/ {print $2}'); do
    grep -qE "(^| )$w( |$)" <<<"$page" || missing+=" $w"
  done
  grep -q "^\\.TH" <<<"$page" || missing+=" (no .TH header)"
  echo "$missing"
}
m1=$(man_covers corvane-voza "$bridge_usage")
m2=$(man_covers cvl-sim "$sim_usage")
if [ -z "$m1$m2" ]; then
  ok "each man page names every flag and command of its program's usage text"
else
  bad "man pages lag behind the usage texts" "corvane-voza:$m1" "cvl-sim:$m2"
fi
if command -v man >/dev/null 2>&1; then
  warnings=$(for n in corvane-voza cvl-sim; do MANWIDTH=80 man --warnings -l "$WORK/root/usr/share/man/man1/$n.1.gz" 2>&1 >/dev/null; done)
  if [ -z "$warnings" ]; then ok "both man pages render without warnings"; else bad "man page warnings" "$warnings"; fi
fi

# The bridge and the simulator from the unpacked tree serve on loopback and stop on SIGTERM.
http_status() {  # http_status PORT: the answer to GET /status, or nothing
  local reply
  { exec 3<>"/dev/tcp/127.0.0.1/$1"; } 2>/dev/null || return 1
  printf 'GET /status HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nOrigin: http://localhost:5173\r\nConnection: close\r\n\r\n' "$1" >&3
  reply=$(timeout 5 cat <&3)
  exec 3<&-
  printf '%s' "$reply"
}
env -u XDG_CONFIG_HOME HOME="$WORK/home" "$BIN/corvane-voza" -dir "$WORK/settings" -port 18547 -no-notify \
  </dev/null >"$WORK/bridge.log" 2>&1 &
bridge=$!
PIDS+=($bridge)
"$BIN/cvl-sim" -addr 127.0.0.1:15020 </dev/null >"$WORK/sim.log" 2>&1 &
sim=$!
PIDS+=($sim)
reply=""
for _ in $(seq 1 50); do
  reply=$(http_status 18547) && [ -n "$reply" ] && break
  sleep 0.1
done
sim_up=no
for _ in $(seq 1 50); do
  if (exec 4<>/dev/tcp/127.0.0.1/15020) 2>/dev/null; then sim_up=yes; break; fi
  sleep 0.1
done
if grep -q '"name":"Corvane Voza"' <<<"$reply" && grep -q "\"version\":\"$VERSION\"" <<<"$reply" && [ $sim_up = yes ]; then
  ok "the unpacked bridge answers /status on 127.0.0.1 and the unpacked simulator accepts Modbus TCP"
else
  bad "unpacked programs serving" "status reply: $reply" "simulator up: $sim_up" "bridge: $(cat "$WORK/bridge.log")" \
    "simulator: $(cat "$WORK/sim.log")"
fi
kill -TERM "$bridge" 2>/dev/null
RC=0
for _ in $(seq 1 50); do kill -0 "$bridge" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$bridge" 2>/dev/null; then
  bad "the unpacked bridge did not stop within 5 s of SIGTERM"
else
  wait "$bridge" || RC=$?
  if [ $RC = 0 ] && grep -q stopping "$WORK/bridge.log" && [ -f "$WORK/settings/voza.log" ]; then
    ok "the unpacked bridge logs to its settings folder and stops on SIGTERM with status 0"
  else
    bad "bridge stop" "status $RC" "$(cat "$WORK/bridge.log")"
  fi
fi
kill -TERM "$sim" 2>/dev/null

# ---------------------------------------------------------------------------------------------
# Dependencies, asked of apt.

deps=$(printf '%s,%s' "$(field Depends)" "$(field Recommends)" | tr ',|' '\n\n' | sed 's/(.*)//; s/^ *//; s/ *$//' | sed '/^$/d' | sort -u)
unknown=""
for d in $deps; do
  apt-cache show "$d" >/dev/null 2>&1 || unknown+=" $d"
done
if [ -n "$deps" ] && [ -z "$unknown" ] && grep -qx libc6 <<<"$deps"; then
  ok "every package named in Depends and Recommends exists in Debian: $(echo $deps)"
else
  bad "dependencies" "named: $(echo $deps)" "unknown to apt:$unknown"
fi

: >"$WORK/empty-status"
RC=0
sim_install=$(apt-get -s -o Dir::State::status="$WORK/empty-status" -o Debug::NoLocking=1 install --no-install-recommends "$DEB" 2>&1) || RC=$?
if [ $RC = 0 ] && grep -q '^Inst corvane-voza ' <<<"$sim_install"; then
  ok "apt would install the package on a system that has nothing yet ($(grep -c '^Inst ' <<<"$sim_install") packages)"
else
  bad "apt cannot install the package on an empty system" "status $RC" "$(tail -8 <<<"$sim_install")"
fi

# dpkg itself installs and removes it, in a scratch root of its own (its dependencies are this
# machine's, not that root's: hence --force-depends there).
DR=$WORK/dpkg-root
mkdir -p "$DR/var/lib/dpkg/info" "$DR/var/lib/dpkg/updates"
: >"$DR/var/lib/dpkg/status"
RC=0
inst=$(dpkg --root="$DR" --force-depends --force-script-chrootless --log=/dev/null -i "$DEB" 2>&1) || RC=$?
state=$(dpkg --root="$DR" -s corvane-voza 2>/dev/null | sed -n 's/^Status: //p')
RC2=0
line=$(env -u XDG_CONFIG_HOME HOME="$WORK/home" timeout 10 "$DR/usr/bin/corvane-voza" -dir "$WORK/settings2" version 2>&1) || RC2=$?
dpkg --root="$DR" --force-depends --log=/dev/null -P corvane-voza >/dev/null 2>&1
left=$(cd "$DR" && find . -type f ! -path './var/lib/dpkg/*' | tr '\n' ' ')
if [ $RC = 0 ] && [ "$state" = "install ok installed" ] && [ $RC2 = 0 ] && [ "$line" = "Corvane Voza $VERSION (linux/amd64)" ] && [ -z "$left" ]; then
  ok "dpkg installs the package, the installed bridge runs, and purging it leaves no file behind"
else
  bad "dpkg install and removal" "status $RC, state '$state'" "installed program: status $RC2, $line" "left behind: $left" "$inst"
fi

echo "$passed passed, $failed failed"
[ $failed = 0 ]
