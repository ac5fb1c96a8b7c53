#!/usr/bin/env bash
# The Debian package, as a user gets it: builds it with ./dev package (a release build of its
# own in build-release/), lists it, unpacks it into a scratch folder, runs the unpacked programs
# (the version line, the usage texts, the bridge and the simulator serving on loopback), reads
# the man pages against the programs' own usage texts, and asks apt whether every package it
# depends on exists and whether it would install on a system that has nothing yet.
#
#   tests/setup/package_test.sh [--no-build]     (--no-build: test the .deb already built)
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
  if [ "${1:-}" != --no-build ]; then
    ./dev package || { echo "FAILED: ./dev package"; exit 1; }
  fi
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
  /usr/share/corvane-voza/web/index.html /usr/share/doc/corvane-voza/README.md; do
  grep -qx -- "$f" <<<"$contents" || missing+=" $f"
done
if [ -f docs/protocol.md ] && ! grep -qx /usr/share/doc/corvane-voza/docs/protocol.md <<<"$contents"; then
  missing+=" /usr/share/doc/corvane-voza/docs/protocol.md"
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
outside=$(grep -vE '^/usr/(bin|share/(man/man1|corvane-voza|doc/corvane-voza))(/|$)|^/usr/?$|^/usr/share/?$|^/usr/share/man/?$|^/usr/share/doc/?$|^/$' <<<"$contents" | tr '\n' ' ')
if [ -z "$missing" ] && [ -z "$stray" ] && [ -z "$outside" ]; then
  ok "the package holds both programs, their man pages, the example page and the documentation, and nothing else"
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

# ---------------------------------------------------------------------------------------------
# The unpacked programs.

dpkg-deb -x "$DEB" "$WORK/root"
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
