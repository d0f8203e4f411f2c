#!/bin/sh
# Opens the console of the running background engine in this terminal. Run by the tray
# ("Open Console (TUI)"); the engine executable is beside this script.
here=$(CDPATH= cd -- "$(dirname -- "$0")" && pwd) || exit 1

# The engine's working directory, chosen as the tray chooses it.
if [ -e "$here/quorvel.ini" ]; then
  workdir=$here
elif [ -n "${HOME:-}" ] && [ -e "$HOME/repo/brelko/quorvel" ]; then
  workdir=$HOME/repo/brelko/quorvel
else
  workdir=$here
fi
cd -- "$workdir" || exit 1

"$here/quorvel" --attach
status=$?
if [ "$status" -ne 0 ]; then
  # Keep the window open so the message can be read.
  printf '\nPress Enter to close this window.'
  read -r _
fi
exit "$status"
