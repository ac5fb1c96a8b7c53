#!/usr/bin/env bash
# ./dev run and ./dev test on a Debian 12 that has nothing yet, as a new user meets them: makes
# a minbase bookworm root with mmdebstrap, clones this checkout's current commit into it, and
# there runs `./dev run` until the bridge answers /status (then Ctrl+C) and `./dev test`, each
# installing what it needs itself from the package sources this machine reaches (Debian's
# archive, npm's registry). Slow (a whole toolchain, Chromium and Node.js are installed), so it
# is not part of CI: `./dev clean-check` runs it.
#
#   tests/setup/clean_machine.sh
#
# Needs root (mmdebstrap, chroot and the mounts of /proc, /sys and /dev inside the root).
# CV_CLEAN_ROOT=DIR builds the root there (an empty or missing folder) instead of a new folder
# under /var/tmp; CV_KEEP_ROOT=1 keeps it afterwards; CV_JOBS is passed on to ./dev inside.
# Only committed work is checked: uncommitted changes stay out of the clone.
set -uo pipefail
cd "$(dirname "$0")/../.."
SRC=$PWD
START=$SECONDS

say() { echo "clean-check: $*"; }
stop() { echo "clean-check: $*" >&2; exit 1; }
elapsed() { echo "$((SECONDS - $1)) s"; }

[ "$(id -u)" = 0 ] ||
  stop "this needs root, to build a Debian root with mmdebstrap and mount /proc, /sys and /dev inside it: run it with sudo"
command -v mmdebstrap >/dev/null 2>&1 || stop "mmdebstrap is missing: install it (apt-get install mmdebstrap), or run ./dev clean-check, which does"
command -v git >/dev/null 2>&1 || stop "git is missing: it clones this checkout into the new root"
COMMIT=$(git rev-parse HEAD 2>/dev/null) || stop "$SRC is not a git checkout: there is no commit to clone"
if [ -n "$(git status --porcelain --untracked-files=no 2>/dev/null)" ]; then
  say "note: uncommitted changes are not checked; the root gets commit $COMMIT"
fi

# npm's registry, as this machine's npm reaches it (./dev test installs npm packages inside).
REGISTRY=https://registry.npmjs.org/
NPM_CAFILE=""
if command -v npm >/dev/null 2>&1; then
  REGISTRY=$(npm config get registry 2>/dev/null || echo "$REGISTRY")
  NPM_CAFILE=$(npm config get cafile 2>/dev/null || true)
  [ "$NPM_CAFILE" = null ] || [ "$NPM_CAFILE" = undefined ] && NPM_CAFILE=""
  timeout 60 npm ping --registry "$REGISTRY" >/dev/null 2>&1 ||
    stop "npm's registry ($REGISTRY) does not answer from this machine; ./dev test needs it inside the root"
fi

if [ -n "${CV_CLEAN_ROOT:-}" ]; then
  R=$CV_CLEAN_ROOT
  mkdir -p "$R" || stop "cannot make $R"
  [ -z "$(ls -A "$R")" ] || stop "$R is not empty: give CV_CLEAN_ROOT an empty or missing folder"
else
  R=$(mktemp -d /var/tmp/cv-clean-root.XXXXXX) || stop "cannot make a folder under /var/tmp"
fi
R=$(cd "$R" && pwd)
LOGS=$R.logs
mkdir -p "$LOGS"

# Every exit takes the mounts down again (innermost first), and removes the root only when no
# mount is left inside it.
RUN_PID=""
mounted() { awk -v r="$R/" 'index($2, r) == 1 {print $2}' /proc/self/mounts; }
cleanup() {
  local rc=$?
  if [ -n "$RUN_PID" ]; then kill -TERM -- "-$RUN_PID" 2>/dev/null || true; fi
  for m in dev/pts dev sys proc; do
    [ -d "$R/$m" ] && umount -R "$R/$m" 2>/dev/null
  done
  local left
  left=$(mounted)
  if [ -n "$left" ]; then
    echo "clean-check: these are still mounted inside the root (unmount them by hand): $left" >&2
  elif [ "${CV_KEEP_ROOT:-}" = 1 ]; then
    say "the root stays in $R"
  else
    rm -rf --one-file-system "$R"
  fi
  say "logs in $LOGS"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The options this machine's apt fetches with (a proxy, an archive snapshot's dates) go into the
# root's apt as well; the sources are Debian's own: bookworm with its updates and security.
APTOPTS=()
while IFS= read -r opt; do
  APTOPTS+=(--aptopt="$opt")
done < <(apt-config dump 2>/dev/null | grep -iE '^Acquire::(Check-Valid-Until|Check-Date|https?::Proxy) ')

say "making a minbase Debian 12 root in $R (log: $LOGS/mmdebstrap.log)"
t=$SECONDS
if ! timeout 1800 mmdebstrap --variant=minbase --mode=root "${APTOPTS[@]}" bookworm "$R" >"$LOGS/mmdebstrap.log" 2>&1; then
  tail -n 15 "$LOGS/mmdebstrap.log" >&2
  stop "mmdebstrap could not make the root (see above): Debian's archive must be in reach from this machine"
fi
say "root made in $(elapsed $t)"

cp -L /etc/resolv.conf "$R/etc/resolv.conf" 2>/dev/null || true
[ -s "$R/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$R/etc/hosts"
# This machine's own certificate authorities (a proxy's, say) are trusted inside as well, once
# ca-certificates is installed there; npm is pointed at the same registry.
if [ -d /usr/local/share/ca-certificates ]; then
  mkdir -p "$R/usr/local/share/ca-certificates"
  cp -r /usr/local/share/ca-certificates/. "$R/usr/local/share/ca-certificates/"
fi
{
  echo "registry=$REGISTRY"
  [ -n "$NPM_CAFILE" ] && echo "cafile=$NPM_CAFILE"
} >"$R/etc/npmrc"

mount -t proc proc "$R/proc" || stop "cannot mount /proc inside the root"
{ mount --rbind /sys "$R/sys" && mount --make-rslave "$R/sys"; } || stop "cannot mount /sys inside the root"
{ mount --rbind /dev "$R/dev" && mount --make-rslave "$R/dev"; } || stop "cannot mount /dev inside the root"

mkdir -p "$R/src"
git clone -q --no-hardlinks --no-checkout "$SRC" "$R/src/corvane-voza" &&
  git -C "$R/src/corvane-voza" checkout -q --detach "$COMMIT" ||
  stop "cannot clone $SRC into the root"
say "cloned commit $COMMIT into /src/corvane-voza"

# in_root COMMAND...: runs COMMAND in the project's folder inside the root, with a fresh
# environment as a login would give it.
in_root() {
  chroot "$R" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 TERM="${TERM:-dumb}" ${CV_JOBS:+CV_JOBS=$CV_JOBS} \
    bash -c 'cd /src/corvane-voza && exec "$@"' bash "$@"
}

# 1. ./dev run. Its packages come from Debian first; then it builds and starts everything in a
# private network namespace of its own (only loopback), so that its ports meet nothing else
# running on this machine, and gets Ctrl+C once the bridge answers /status and the banner is out.
say "./dev setup run (log: $LOGS/run.log)"
t=$SECONDS
in_root ./dev setup run >"$LOGS/run.log" 2>&1 || { tail -n 20 "$LOGS/run.log" >&2; stop "./dev setup run failed in the root (see above)"; }
export -f in_root
export R
RC=0
timeout 2400 unshare -n bash -c '
  ip link set lo up 2>/dev/null || { echo "no loopback in the private network namespace"; exit 1; }
  set -m
  in_root ./dev run -no-notify >>"$0" 2>&1 </dev/null &
  pid=$!
  up=no
  for _ in $(seq 1 2000); do
    if { exec 3<>/dev/tcp/127.0.0.1/8547; } 2>/dev/null; then
      printf "GET /status HTTP/1.1\r\nHost: 127.0.0.1:8547\r\nOrigin: http://localhost:5173\r\nConnection: close\r\n\r\n" >&3
      reply=$(timeout 5 cat <&3); exec 3<&-
      case $reply in *"\"name\":\"Corvane Voza\""*) up=yes; break ;; esac
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 1
  done
  if [ $up != yes ]; then echo "=== the bridge never answered /status"; kill -TERM -- "-$pid" 2>/dev/null; exit 1; fi
  echo "=== /status answered: $reply" | tail -n 1
  # The banner comes once all three programs serve, which may be a moment after the bridge
  # answers: Ctrl+C only after it (or after 20 s), as a user reads it before stopping.
  for _ in $(seq 1 200); do grep -q "Open http://localhost:5173" "$0" && break; sleep 0.1; done
  kill -INT -- "-$pid"
  for _ in $(seq 1 30); do kill -0 "$pid" 2>/dev/null || break; sleep 1; done
  if kill -0 "$pid" 2>/dev/null; then echo "=== ./dev run did not stop within 30 s of Ctrl+C"; kill -KILL -- "-$pid"; exit 1; fi
  wait "$pid"; rc=$?
  echo "=== ./dev run ended with status $rc after Ctrl+C"
  [ $rc = 0 ]
' "$LOGS/run.log" >>"$LOGS/run.log" 2>&1 || RC=$?
if [ $RC != 0 ]; then
  tail -n 30 "$LOGS/run.log" >&2
  stop "./dev run did not come up and stop cleanly in the root (see above)"
fi
grep -q 'Open http://localhost:5173' "$LOGS/run.log" || { tail -n 30 "$LOGS/run.log" >&2; stop "./dev run printed no banner"; }
say "./dev run built, answered /status and stopped on Ctrl+C, in $(elapsed $t)"

# 2. ./dev test: it installs the test tools (Chromium, Node.js, the npm packages) and runs every
# suite in a private network namespace; inside a chroot it has to manage that as well.
say "./dev test (log: $LOGS/test.log)"
t=$SECONDS
RC=0
timeout 5400 bash -c 'in_root ./dev test' >"$LOGS/test.log" 2>&1 </dev/null || RC=$?
if [ $RC != 0 ]; then
  tail -n 40 "$LOGS/test.log" >&2
  stop "./dev test failed in the root with status $RC (see above)"
fi
if grep -q 'no private network namespace here' "$LOGS/test.log"; then
  stop "./dev test ran its suites without a private network namespace inside the root"
fi
grep -E 'tests passed|tests failed' "$LOGS/test.log" | tail -n 1
say "./dev test passed in $(elapsed $t)"
say "passed: ./dev run and ./dev test on a fresh Debian 12, in $(elapsed $START) all told"
