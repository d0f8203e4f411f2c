#!/usr/bin/env bash
# The sweep removes what a killed test left behind (a network namespace, a JACK server and
# its log, named after the test's PID, and JACK's shared memory once no server runs) and
# keeps what belongs to a test still running.
# Usage: sweep_test_environment_test.sh PATH-TO-SWEEP. Exits 77 (skipped) without root.
set -euo pipefail
sweep="$1"

if ((EUID != 0)); then
  echo "needs root (network namespaces)"
  exit 77
fi

# The PID of a process that has ended: a killed test's.
dead="$(sh -c 'echo $$')"
while [[ -e "/proc/$dead" ]]; do dead="$(sh -c 'echo $$')"; done

stale_ns="qvt${dead}-0-sweep"
live_ns="qvt$$-0-sweep"
stale_server="qvt-jack-${dead}-0"
stale_log="/tmp/${stale_server}.log"
live_log="/tmp/qvt-jack-$$-0.log"
jackd_pid=""
cleanup() {
  ip netns del "$stale_ns" 2>/dev/null || true
  ip netns del "$live_ns" 2>/dev/null || true
  rm -f "$stale_log" "$live_log"
  if [[ -n "$jackd_pid" ]]; then kill "$jackd_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

ip netns add "$stale_ns"
ip netns add "$live_ns"
touch "$stale_log" "$live_log"
JACK_NO_AUDIO_RESERVATION=1 jackd --no-realtime -n "$stale_server" -d dummy -r 48000 -p 256 \
  >/dev/null 2>&1 &
jackd_pid=$!
for _ in $(seq 100); do
  pgrep -f -- "-n $stale_server " >/dev/null && break
  sleep 0.05
done

output="$("$sweep")"
echo "$output"

failures=0
expect() {  # expect DESCRIPTION COMMAND...
  local what="$1"
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
has_ns() { ip netns list | awk '{print $1}' | grep -qx "$1"; }
ended() {  # the server's process is gone within 2 s
  for _ in $(seq 40); do
    kill -0 "$jackd_pid" 2>/dev/null || return 0
    sleep 0.05
  done
  return 1
}

expect "the dead test's namespace is removed" eval '! has_ns "$stale_ns"'
expect "the live test's namespace is kept" has_ns "$live_ns"
expect "the dead test's JACK server is stopped" ended
expect "the dead test's JACK log is removed" test ! -e "$stale_log"
expect "the live test's JACK log is kept" test -e "$live_log"
expect "the sweep says what it removed" \
  grep -q "sweep: removed network namespace $stale_ns" <<<"$output"

# A killed server's shared memory goes once no server runs at all; with another server
# running on this machine (outside this test), it has to stay.
planted=/dev/shm/jack_qvt-sweep-planted
touch "$planted"
output="$("$sweep")"
if pgrep -x jackd >/dev/null; then
  expect "JACK shared memory stays while a server runs" test -e "$planted"
else
  expect "JACK shared memory goes once no server runs" test ! -e "$planted"
fi
rm -f "$planted"
((failures == 0))
