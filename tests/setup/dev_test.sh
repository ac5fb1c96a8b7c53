#!/usr/bin/env bash
# Tests of ./dev's set-up: what each command asks apt for on a machine that has nothing, when it
# runs npm and how it takes npm's failures, and its list of commands.
#
# Each case runs a copy of ./dev in a scratch project with stand-ins for dpkg-query, apt-get,
# sudo and npm on the PATH, so nothing is installed and no registry is asked. One case asks apt
# (simulating only) which packages the build packages pull in on an empty system; it is skipped
# where apt has no package lists.
#
#   tests/setup/dev_test.sh [REPO_ROOT]
set -uo pipefail
REPO=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/cv-dev-test.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
passed=0 failed=0 skipped=0

ok() { passed=$((passed + 1)); echo "ok: $1"; }
bad() { failed=$((failed + 1)); echo "FAILED: $1"; shift; for l in "$@"; do echo "    $l"; done; }

# The tools no build of the two programs needs: ./dev run must never ask for them.
TEST_TOOLS='^(chromium.*|clang.*|llvm.*|libclang.*|googletest|libgtest-dev|libgmock-dev|libbenchmark.*|libmodbus.*|nodejs|npm|socat|wine.*|.*mingw.*)$'

# A scratch project: a copy of ./dev and the top-level CMakeLists.txt, stand-ins on the PATH.
# INSTALLED=yes|no decides what the stand-in dpkg-query says about every package.
make_project() {
  local p=$WORK/$1
  rm -rf "$p"
  mkdir -p "$p/bin" "$p/examples/web" "$p/tests/browser"
  cp "$REPO/dev" "$REPO/CMakeLists.txt" "$p/"
  cat >"$p/bin/dpkg-query" <<'EOF'
#!/bin/sh
[ "$INSTALLED" = yes ] && printf 'install ok installed' && exit 0
exit 1
EOF
  cat >"$p/bin/apt-get" <<'EOF'
#!/bin/sh
echo "$*" >>"$LOG_DIR/apt.log"
EOF
  cat >"$p/bin/sudo" <<'EOF'
#!/bin/sh
exec "$@"
EOF
  cat >"$p/bin/npm" <<'EOF'
#!/bin/sh
echo "$(basename "$PWD") $*" >>"$LOG_DIR/npm.log"
exit "${NPM_RC:-0}"
EOF
  chmod +x "$p/bin/"*
  : >"$p/apt.log"
  : >"$p/npm.log"
  echo "$p"
}

# run_dev PROJECT INSTALLED ARGS...: runs the project's ./dev with the stand-ins; output in
# PROJECT/out, status in RC.
run_dev() {
  local p=$1 installed=$2
  shift 2
  RC=0
  PATH="$p/bin:$PATH" LOG_DIR=$p INSTALLED=$installed timeout 120 "$p/dev" "$@" >"$p/out" 2>&1 || RC=$?
}

# The packages apt-get was asked to install (the last install line), one a line, sorted.
apt_asked() {
  grep ' install ' "$1/apt.log" | tail -1 | tr ' ' '\n' | grep -v -e '^-' -e '^install$' -e '^DPkg::' | sort
}

lock_json() {  # lock_json NAME VERSION [ROOT_ENTRY]: a package-lock.json with one package
  local root=""
  [ "${3:-}" = root ] && root='"": {"name": "x", "dependencies": {"'$1'": "'$2'"}},'
  printf '{"name":"x","lockfileVersion":3,"requires":true,"packages":{%s"node_modules/%s":{"version":"%s","license":"MIT","integrity":"sha512-abc"}}}\n' \
    "$root" "$1" "$2"
}

# ---------------------------------------------------------------------------------------------
# What each command asks apt for on a machine that has none of the packages.

P=$(make_project bare)
run_dev "$P" no setup run
run_asked=$(apt_asked "$P")
expected=$(printf '%s\n' cmake ninja-build g++ pkg-config libboost1.81-dev nlohmann-json3-dev libssl-dev \
  libcurl4-openssl-dev libserialport-dev libfmt-dev | sort)
if grep -q 'IMPORTED_TARGET re2' "$REPO/CMakeLists.txt"; then
  expected=$(printf '%s\nlibre2-dev\n' "$expected" | sort)
fi
if [ $RC = 0 ] && [ "$run_asked" = "$expected" ] && grep -q -- '--no-install-recommends' "$P/apt.log" &&
  [ "$(grep -c ' update' "$P/apt.log")" = 1 ]; then
  ok "./dev run on a bare machine asks apt for the build packages only, without recommends, after one update"
else
  bad "./dev run on a bare machine" "status $RC" "asked: $(echo $run_asked)" "expected: $(echo $expected)" \
    "apt calls: $(tr '\n' '|' <"$P/apt.log")"
fi
if [ "$(apt_asked "$P" | grep -E -c "$TEST_TOOLS")" = 0 ] && [ "$(grep -c npm "$P/npm.log")" = 0 ]; then
  ok "./dev run asks for no test tool and runs no npm when the page has no package.json"
else
  bad "./dev run asked for test tools" "$(apt_asked "$P" | grep -E "$TEST_TOOLS" | tr '\n' ' ')"
fi

# command, whether recommends are installed too, packages that must be asked for...
while read -r cmd want_recommends must; do
  P=$(make_project "bare-$cmd")
  run_dev "$P" no setup "$cmd"
  asked=$(apt_asked "$P")
  missing=""
  base=$expected
  [ "$cmd" = clean-check ] && base=""  # builds nothing on this machine
  for m in $must $base; do
    grep -qx -- "$m" <<<"$asked" || missing+=" $m"
  done
  recommends=yes
  grep ' install ' "$P/apt.log" | tail -1 | grep -q -- '--no-install-recommends' && recommends=no
  if [ $RC = 0 ] && [ -z "$missing" ] && [ "$recommends" = "$want_recommends" ]; then
    ok "./dev $cmd on a bare machine asks for$( [ -n "$base" ] && echo ' the build packages and')$(printf ' %s' $must) ($( [ $recommends = no ] && echo without || echo with) recommends)"
  else
    bad "./dev $cmd on a bare machine" "status $RC" "not asked for:$missing" "recommends: $recommends" "output: $(tr '\n' '|' <"$P/out")"
  fi
done <<'EOF'
test no chromium fonts-liberation ca-certificates libgtest-dev libgmock-dev googletest libmodbus-dev socat iproute2
bench yes libbenchmark-dev libmodbus-dev
fuzz yes clang-16 libclang-rt-16-dev libre2-dev
package no dpkg-dev file lintian desktop-file-utils
load no libgtest-dev libmodbus-dev
clean-check no mmdebstrap
EOF

P=$(make_project installed)
run_dev "$P" yes setup test
if [ $RC = 0 ] && [ ! -s "$P/apt.log" ]; then
  ok "nothing is installed, and apt is not even updated, when every package is there"
else
  bad "a machine with everything installed still called apt" "$(cat "$P/apt.log")"
fi

# The Windows command needs the cross compiler and Wine only once its script exists.
P=$(make_project windows)
run_dev "$P" no windows
if [ $RC = 0 ] && [ ! -s "$P/apt.log" ]; then
  ok "./dev windows installs nothing while there is no Windows build script"
else
  bad "./dev windows without tests/windows/run" "status $RC" "$(cat "$P/apt.log")"
fi
mkdir -p "$P/tests/windows"
printf '#!/bin/sh\necho "windows script ran $*"\n' >"$P/tests/windows/run"
chmod +x "$P/tests/windows/run"
run_dev "$P" no windows --quick
if [ $RC = 0 ] && apt_asked "$P" | grep -qx g++-mingw-w64-x86-64-posix && apt_asked "$P" | grep -qx wine &&
  grep -q 'windows script ran --quick' "$P/out"; then
  ok "./dev windows installs MinGW-w64 and Wine, then runs tests/windows/run with its arguments"
else
  bad "./dev windows with tests/windows/run" "status $RC" "$(tr '\n' '|' <"$P/out")" "$(cat "$P/apt.log")"
fi

# ---------------------------------------------------------------------------------------------
# The same question to apt itself: what do the build packages pull in on an empty system?

status_file=$WORK/empty-status
: >"$status_file"
if apt-cache show cmake >/dev/null 2>&1; then
  # shellcheck disable=SC2086
  if closure=$(apt-get -s -o Dir::State::status="$status_file" -o Debug::NoLocking=1 install --no-install-recommends \
    $("$REPO/dev" deps run | grep -v ' ') 2>&1); then
    pulled=$(awk '/^Inst /{print $2}' <<<"$closure")
    tools=$(grep -E "$TEST_TOOLS" <<<"$pulled" | tr '\n' ' ')
    if [ -n "$pulled" ] && [ -z "$tools" ]; then
      ok "on an empty system the build packages pull in $(wc -l <<<"$pulled") packages, no test tool among them"
    else
      bad "the build packages pull in test tools" "$tools"
    fi
  else
    bad "apt cannot install the build packages on an empty system" "$(tail -5 <<<"$closure")"
  fi
else
  skipped=$((skipped + 1))
  echo "skipped: apt has no package lists here (apt-get update), so the dependency closure cannot be checked"
fi

# ---------------------------------------------------------------------------------------------
# npm: cached installs, skipped when node_modules matches the lock file, failures by command.

P=$(make_project npm)
lock_json uplot 1.6.32 root >"$P/examples/web/package-lock.json"
echo '{"name":"x","dependencies":{"uplot":"1.6.32"}}' >"$P/examples/web/package.json"
run_dev "$P" yes setup run
if [ $RC = 0 ] && grep -qx 'web ci --prefer-offline .*' "$P/npm.log"; then
  ok "./dev run installs the page's npm packages with npm ci --prefer-offline"
else
  bad "./dev run did not run npm ci --prefer-offline for the page" "status $RC" "$(cat "$P/npm.log")"
fi

# npm's own record of what it installed, with the members in another order and without the root.
mkdir -p "$P/examples/web/node_modules"
printf '{"lockfileVersion":3,"name":"x","packages":{"node_modules/uplot":{"license":"MIT","integrity":"sha512-abc","version":"1.6.32"}},"requires":true}\n' \
  >"$P/examples/web/node_modules/.package-lock.json"
: >"$P/npm.log"
run_dev "$P" yes setup run
if [ $RC = 0 ] && [ ! -s "$P/npm.log" ]; then
  ok "npm is skipped when node_modules already matches the lock file"
else
  bad "npm ran although node_modules matches the lock file" "$(cat "$P/npm.log")"
fi

lock_json uplot 1.6.31 >"$P/examples/web/node_modules/.package-lock.json"
run_dev "$P" yes setup run
if [ $RC = 0 ] && [ "$(wc -l <"$P/npm.log")" = 1 ]; then
  ok "npm runs again when node_modules holds another version than the lock file"
else
  bad "a stale node_modules was taken as up to date" "$(cat "$P/npm.log")"
fi

rm -rf "$P/examples/web/node_modules"
: >"$P/npm.log"
NPM_RC=1 run_dev "$P" yes setup run
if [ $RC = 0 ] && grep -q 'works without them' "$P/out"; then
  ok "./dev run goes on, and says why, when the page's npm packages cannot be fetched"
else
  bad "a failed optional npm install stopped ./dev run" "status $RC" "$(cat "$P/out")"
fi

lock_json playwright-core 1.66.1 root >"$P/tests/browser/package-lock.json"
echo '{"name":"y"}' >"$P/tests/browser/package.json"
: >"$P/npm.log"
NPM_RC=1 run_dev "$P" yes setup test
if [ $RC != 0 ] && grep -q 'could not install the packages of tests/browser' "$P/out"; then
  ok "./dev test stops with a clear message when the browser test's npm packages cannot be installed"
else
  bad "a failed npm install for the browser test did not stop ./dev test" "status $RC" "$(cat "$P/out")"
fi
: >"$P/npm.log"
run_dev "$P" yes setup test
if [ $RC = 0 ] && grep -qx 'browser ci --prefer-offline .*--engine-strict.*' "$P/npm.log" &&
  grep -qx 'web ci --prefer-offline .*--engine-strict.*' "$P/npm.log"; then
  ok "./dev test installs the npm packages of the browser test and of the page, refusing a Node.js they do not accept"
else
  bad "./dev test's npm installs" "status $RC" "$(cat "$P/npm.log")"
fi

rm "$P/examples/web/package-lock.json"
: >"$P/npm.log"
run_dev "$P" yes setup run
if [ $RC = 0 ] && grep -qx 'web install --prefer-offline .*' "$P/npm.log"; then
  ok "without a lock file the page's packages are installed with npm install --prefer-offline"
else
  bad "no lock file" "$(cat "$P/npm.log")"
fi

# ---------------------------------------------------------------------------------------------
# ./dev run with the programs of this build (CV_BUILD_DIR) in a scratch project whose cmake does
# nothing: each case runs in a private network namespace of its own, where it may take the
# fixed ports of ./dev run (5020, 5173) first.

# run_case PROJECT PORT_TO_TAKE|none [BRIDGE FLAGS...]: ./dev run until its banner (then Ctrl+C)
# or its end; output in PROJECT/out, status in RC; PROJECT/left lists the ports still listened
# on after it ended.
run_case() {
  local p=$1 take=$2
  shift 2
  RC=0
  PATH="$p/bin:$PATH" LOG_DIR=$p INSTALLED=yes timeout 60 unshare -n bash -c '
    ip link set lo up || exit 99
    p=$1 take=$2; shift 2
    if [ "$take" != none ]; then
      python3 -c "import socket, sys, time
s = socket.socket(); s.bind((\"127.0.0.1\", int(sys.argv[1]))); s.listen(); print(\"taken\", flush=True); time.sleep(50)" "$take" >"$p/taker" &
      taker=$!
      for _ in $(seq 1 50); do grep -q taken "$p/taker" 2>/dev/null && break; sleep 0.1; done
    fi
    set -m
    "$p/dev" run "$@" >"$p/out" 2>&1 </dev/null &
    dev=$!
    for _ in $(seq 1 300); do
      grep -q "Press Ctrl+C to stop all of them" "$p/out" && { sleep 0.5; kill -INT -- "-$dev"; break; }
      kill -0 "$dev" 2>/dev/null || break
      sleep 0.1
    done
    wait "$dev"; rc=$?
    sleep 0.5
    # Only this case runs in this namespace: whatever still listens here, but the port taken
    # on purpose, was left behind.
    ss -Hltn 2>/dev/null | awk "{print \$4}" | grep -E ":(5020|5173|1854[78])\$" | grep -v ":$take\$" >"$p/left"
    [ -n "${taker:-}" ] && kill "$taker" 2>/dev/null
    exit $rc
  ' bash "$p" "$take" "$@" || RC=$?
}

if [ -n "${CV_BUILD_DIR:-}" ] && [ -x "$CV_BUILD_DIR/cmd/corvane-voza/corvane-voza" ] && unshare -n true 2>/dev/null; then
  P=$(make_project run)
  printf '#!/bin/sh\nexit 0\n' >"$P/bin/cmake"
  chmod +x "$P/bin/cmake"
  mkdir -p "$P/build-run/cmd/corvane-voza" "$P/build-run/cmd/cvl-sim"
  ln -s "$CV_BUILD_DIR/cmd/corvane-voza/corvane-voza" "$P/build-run/cmd/corvane-voza/corvane-voza"
  ln -s "$CV_BUILD_DIR/cmd/cvl-sim/cvl-sim" "$P/build-run/cmd/cvl-sim/cvl-sim"
  echo '<!doctype html><title>page</title>' >"$P/examples/web/index.html"
  flags=(-dir "$P/settings" -no-notify -port 18547)

  run_case "$P" none "${flags[@]}"
  if [ $RC = 0 ] && grep -q 'press Pair on the page; the code appears here' "$P/out" &&
    grep -q 'Bridge:     ws://127.0.0.1:18547/ws' "$P/out" && grep -q 'Corvane Voza 1.1.0 is running on 127.0.0.1:18547' "$P/out" &&
    [ ! -s "$P/left" ]; then
    ok "./dev run starts the simulator, the page and the bridge, names the bridge's port, and Ctrl+C stops all three with status 0"
  else
    bad "./dev run with every port free" "status $RC" "still running: $(cat "$P/left")" "$(tr '\n' '|' <"$P/out")"
  fi

  # port taken|bridge flags|what ./dev run must name
  while IFS='|' read -r port extra expect; do
    # shellcheck disable=SC2086
    run_case "$P" "$port" "${flags[@]}" $extra
    if [ $RC = 1 ] && grep -qF -- "$expect" "$P/out" && grep -qi 'in use' "$P/out" &&
      ! grep -q 'Press Ctrl+C to stop all of them' "$P/out" && [ ! -s "$P/left" ]; then
      ok "./dev run with 127.0.0.1:$port taken says \"$expect\" and why, prints no banner, stops the rest and ends with status 1"
    else
      bad "./dev run with 127.0.0.1:$port taken" "status $RC" "still running: $(cat "$P/left")" "$(tr '\n' '|' <"$P/out")"
    fi
  done <<'EOF'
5020||the simulator could not start on 127.0.0.1:5020
5173||the example page could not be served on 127.0.0.1:5173
18548|-port 18548|the bridge could not start
EOF
else
  skipped=$((skipped + 1))
  echo "skipped: ./dev run needs the built programs (CV_BUILD_DIR) and a private network namespace"
fi

# ---------------------------------------------------------------------------------------------
# The list of commands.

RC=0
out=$("$REPO/dev" 2>&1) || RC=$?
missing=""
for c in run test bench fuzz load windows package clean-check; do
  grep -qE "^  $c( |$)" <<<"$out" || missing+=" $c"
done
if [ $RC = 0 ] && [ -z "$missing" ] && [ -z "$(grep -vE '^(usage: |  [a-z][a-z-]* )' <<<"$out")" ]; then
  ok "./dev alone lists its commands, one line each"
else
  bad "./dev alone" "status $RC" "missing:$missing" "$out"
fi
RC=0
err=$("$REPO/dev" frobnicate 2>&1 >/dev/null) || RC=$?
if [ $RC = 2 ] && grep -q 'no such command: frobnicate' <<<"$err"; then
  ok "an unknown command is named and ends with status 2"
else
  bad "unknown command" "status $RC" "$err"
fi

echo "$passed passed, $failed failed, $skipped skipped"
[ $failed = 0 ]
