#!/usr/bin/env bash
# The two scripts a newcomer runs first, with an engine already built:
# - scripts/run, twice in a row, on a bare machine (no JACK server, no ALSA sequencer, no
#   D-Bus system bus, no avahi-daemon) after an interrupted run left its network half
#   made: both times it says it starts a private JACK server and a private avahi-daemon,
#   the engine runs (in the background here) inside the try-out namespace, on the address
#   of its veth end, with its port "ok" and discovery on; after "--quit" nothing it
#   started is left;
# - scripts/tryout --check: two simulated machines that see each other's ports; the
#   notes played into studio-a's midi_sync come out of studio-b's and show in studio-a's
#   MIDI monitor.
# Everything runs in PID and mount namespaces of this test's own, with a bare /run, a
# private /dev/shm (JACK's registry of servers) and a private /tmp (when the checkout is
# not under it), so neither the try-out namespaces, nor the engines' stop option, nor
# their daemon log, nor the machine's own daemons meet anything of the test. Usage:
# run_scripts_test.sh SOURCE-DIR ENGINE. Exits 77 (skipped) without root.
set -euo pipefail
source_dir="$1"
engine="$2"

if ((EUID != 0)); then
  echo "needs root (network, PID and mount namespaces)"
  exit 77
fi
for tool in ip unshare nsenter setsid jackd jack_lsp jack_midi_dump avahi-daemon dbus-daemon \
  dbus-send; do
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
# A bare machine: nothing in /run (no system bus, no avahi-daemon), no JACK server.
mount -t tmpfs -o mode=0755 tmpfs /run
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
case "$source_dir/:$engine" in
  /tmp/*|*:/tmp/*) ;;  # the checkout needs the machine's /tmp
  *) mount -t tmpfs tmpfs /tmp ;;
esac
home="$(mktemp -d /var/tmp/quorvel-run-test-XXXXXX)"
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/repo/brelko/quorvel"
printf '[keys]\nmode = bidir\nnetwork = auto\n\n[startup commands]\nmidi monitor on\n' \
  >"$home/repo/brelko/quorvel/quorvel.ini"
export HOME="$home" QUORVEL_ENGINE="$engine"
cd "$source_dir"

fail() { echo "FAIL: $*"; exit 1; }

# The processes of this PID namespace other than this script (PID 1, and the subshell
# that runs this function with its ps and awk). Nothing else may stay once an engine that
# scripts/run started has ended.
leftovers() {
  local self=$BASHPID
  ps -e -o pid=,args= | awk -v self="$self" '$1 != 1 && $1 != self && $2 != "ps" && $2 != "awk"'
}

# Runs the engine through scripts/run in the background, waits until it reached its
# console loop, checks where and how it runs, and stops it through scripts/run again.
run_engine_once() {
  local launch notes
  launch="$(scripts/run --daemon 2>"$home/notes")" || fail "scripts/run --daemon: $launch $(cat "$home/notes")"
  notes="$(cat "$home/notes")"
  [[ $launch =~ ^Quorvel\ started\ \(PID:\ [0-9]+\)\.$ ]] || fail "launch said: $launch"
  grep -qx 'run: no MIDI system answers (no ALSA sequencer, no JACK server): started a private JACK server "quorvel-run" (dummy driver) until the engine ends' <<<"$notes" ||
    fail "no word of the private JACK server: $notes"
  grep -qx "run: no avahi-daemon answers: started a private one (with its own D-Bus) for the engine's namespace until the engine ends" <<<"$notes" ||
    fail "no word of the private avahi-daemon: $notes"
  for _ in $(seq 150); do
    [[ -S $home/.quorvel/console.sock ]] && break
    sleep 0.1
  done
  [[ -S $home/.quorvel/console.sock ]] || fail "the engine did not start: $(cat /tmp/quorvel-launch.log)"
  local log
  log="$(cat /tmp/quorvel-launch.log)"
  grep -q "eth0: 10.78.0.1" <<<"$log" || fail "the engine did not see its veth address: $log"
  grep -q 'Platform: Linux · MIDI through JACK (server "quorvel-run")$' <<<"$log" ||
    fail "the banner does not name the private JACK server: $log"
  grep -q '  keys (bidir) ✅ ok$' <<<"$log" || fail "the port is not ok: $log"
  grep -q '  > midi monitor on: Monitoring enabled' <<<"$log" || fail "no startup commands: $log"
  grep -q 'Peer Discovery: ENABLED' <<<"$log" || fail "discovery is off: $log"
  [[ "$(readlink "/proc/$(pgrep -x quorvel)/ns/net")" == \
     "$(readlink /proc/self/ns/net)" ]] && fail "the engine runs in this namespace"
  scripts/run --quit | grep -q '^Stopped: ' || fail "scripts/run --quit stopped nothing"
  [[ ! -e $home/.quorvel/console.sock ]] || fail "the engine left its socket"
  for _ in $(seq 50); do
    [[ -z "$(leftovers)" ]] && break
    sleep 0.1
  done
  [[ -z "$(leftovers)" ]] || fail "left behind after the engine ended: $(leftovers)"
  [[ ! -e /run/quorvel-run ]] || fail "scripts/run left its state: $(ls -R /run/quorvel-run)"
  : >/tmp/quorvel-launch.log
}

ip netns add quorvel-try  # what an interrupted first run leaves: half a network
run_engine_once
run_engine_once
echo "scripts/run: on a bare machine the engine ran twice with private JACK and Avahi"

output="$(scripts/tryout --check --no-build 2>&1)" || fail "tryout --check: $output"
grep -q "studio-a and studio-b see each other's ports" <<<"$output" || fail "tryout said: $output"
grep -q "the notes played into studio-a's midi_sync came out of studio-b's midi_sync" \
  <<<"$output" || fail "tryout said: $output"
grep -q "studio-a's MIDI monitor shows the notes" <<<"$output" || fail "tryout said: $output"
echo "scripts/tryout --check: the machines see each other and the notes go across"
INSIDE
