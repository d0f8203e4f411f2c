#!/usr/bin/env bash
# The two scripts a newcomer runs first, with an engine already built:
# - scripts/run, twice in a row, after an interrupted run left its network half made:
#   both times the engine runs (in the background here) inside the try-out namespace,
#   on the address of its veth end;
# - scripts/tryout --check: two simulated machines that see each other's ports.
# Everything runs in PID and mount namespaces of this test's own, with private
# /run/netns (and /tmp when the checkout is not under it), so neither the try-out
# namespaces, nor the engines' stop option, nor their daemon log meet anything else on
# the machine. Usage: run_scripts_test.sh SOURCE-DIR ENGINE. Exits 77 (skipped) without
# root.
set -euo pipefail
source_dir="$1"
engine="$2"

if ((EUID != 0)); then
  echo "needs root (network, PID and mount namespaces)"
  exit 77
fi
for tool in ip unshare jackd avahi-daemon dbus-daemon; do
  if ! command -v "$tool" >/dev/null; then
    echo "needs $tool"
    exit 77
  fi
done

exec unshare --pid --fork --mount-proc --mount --propagation private -- \
  bash -s "$source_dir" "$engine" <<'INSIDE'
set -euo pipefail
source_dir="$1"
engine="$2"
mkdir -p /run/netns
mount -t tmpfs tmpfs /run/netns
case "$source_dir/:$engine" in
  /tmp/*|*:/tmp/*) ;;  # the checkout needs the machine's /tmp
  *) mount -t tmpfs tmpfs /tmp ;;
esac
home="$(mktemp -d /var/tmp/quorvel-run-test-XXXXXX)"
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/repo/brelko/quorvel"
printf '[spare]\nmode = off\nnetwork = auto\n' >"$home/repo/brelko/quorvel/quorvel.ini"
export HOME="$home" QUORVEL_ENGINE="$engine"
cd "$source_dir"

fail() { echo "FAIL: $*"; exit 1; }

# Runs the engine through scripts/run in the background, waits until it reached its
# console loop, checks where it runs, and stops it through scripts/run again.
run_engine_once() {
  local launch
  launch="$(scripts/run --daemon)" || fail "scripts/run --daemon: $launch"
  [[ $launch =~ ^Quorvel\ started\ \(PID:\ [0-9]+\)\.$ ]] || fail "launch said: $launch"
  for _ in $(seq 150); do
    [[ -S $home/.quorvel/console.sock ]] && break
    sleep 0.1
  done
  [[ -S $home/.quorvel/console.sock ]] || fail "the engine did not start: $(cat /tmp/quorvel-launch.log)"
  grep -q "eth0: 10.78.0.1" /tmp/quorvel-launch.log ||
    fail "the engine did not see its veth address: $(cat /tmp/quorvel-launch.log)"
  [[ "$(readlink "/proc/$(pgrep -x quorvel)/ns/net")" == \
     "$(readlink /proc/self/ns/net)" ]] && fail "the engine runs in this namespace"
  scripts/run --quit | grep -q '^Stopped: ' || fail "scripts/run --quit stopped nothing"
  [[ ! -e $home/.quorvel/console.sock ]] || fail "the engine left its socket"
  : >/tmp/quorvel-launch.log
}

ip netns add quorvel-try  # what an interrupted first run leaves: half a network
run_engine_once
run_engine_once
echo "scripts/run: the engine ran twice"

output="$(scripts/tryout --check --no-build 2>&1)" || fail "tryout --check: $output"
grep -q "studio-a and studio-b see each other's ports" <<<"$output" || fail "tryout said: $output"
echo "scripts/tryout --check: the machines see each other"
INSIDE
