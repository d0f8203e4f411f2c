#!/usr/bin/env bash
# scripts/setup-outside-peer installs the outside peer's packages once, outside the clone, in
# a folder named by the lock file's hash, without the modules that would announce sessions;
# a second run asks npm for nothing, and the driver loads the library from that folder.
# Usage: setup_outside_peer_test.sh SOURCE-DIR. Exits 77 (skipped) without node and npm.
set -euo pipefail
source_dir="$1"
setup="$source_dir/scripts/setup-outside-peer"
peer="$source_dir/tests/outside_peer"

for tool in node npm; do
  if ! command -v "$tool" >/dev/null; then
    echo "needs $tool"
    exit 77
  fi
done

cache="$(mktemp -d)"
fake_bin="$(mktemp -d)"
trap 'rm -rf "$cache" "$fake_bin"' EXIT
export XDG_CACHE_HOME="$cache"

failures=0
expect() {  # expect DESCRIPTION COMMAND...
  local what="$1"
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

"$setup"
folder="$cache/quorvel-outside-peer/$(sha256sum "$peer/package-lock.json" | cut -c1-16)"
expect "the folder is named by the lock file's hash" test -d "$folder"
expect "it holds the library" test -f "$folder/node_modules/rtpmidi/package.json"
expect "and no module to announce through" \
  test ! -e "$folder/node_modules/mdns" -a ! -e "$folder/node_modules/avahi_pub"
expect "and nothing else" test "$(ls "$cache/quorvel-outside-peer")" = "$(basename "$folder")"

# An npm that fails, found first: the second run must not need it.
printf '#!/bin/sh\necho "npm was asked: $*" >&2\nexit 1\n' >"$fake_bin/npm"
chmod +x "$fake_bin/npm"
expect "a second run asks npm for nothing" env PATH="$fake_bin:$PATH" "$setup"

# The driver opens no socket before "start": loaded and ended by the end of its input.
expect "the driver loads the library from the folder" \
  test "$(node "$peer/driver.js" </dev/null 2>/dev/null)" = ready

if ((failures > 0)); then
  echo "$failures failed"
  exit 1
fi
