#!/usr/bin/env bash
# The Debian package, as a user meets it: scripts/package builds it; its contents and
# control fields are what they should be; lintian finds no error; and installed with
# apt into a throw-away root (this machine's root under an overlay, in a mount
# namespace of the test's own, so nothing is installed on the machine itself) the engine
# answers --help, both manual pages render without a warning and systemd accepts the
# user service. Usage: package_test.sh SOURCE-DIR. Exits 77 (skipped) without root.
set -euo pipefail
source_dir="$(cd "$1" && pwd)"

if ((EUID != 0)); then
  echo "needs root (mount namespace, chroot)"
  exit 77
fi

fail() { echo "FAIL: $*" >&2; exit 1; }

deb="$("$source_dir/scripts/package" | tail -n 1)"
[[ -f "$deb" && "$(basename "$deb")" =~ ^quorvel_[0-9.]+_[a-z0-9]+\.deb$ ]] ||
  fail "scripts/package made no package: $deb"
echo "package: $deb"

# What the package holds, where a Debian system looks for it.
contents="$(dpkg-deb -c "$deb" | awk '{print $1, $NF}')"
for wanted in \
  '-rwxr-xr-x ./usr/bin/quorvel' \
  '-rwxr-xr-x ./usr/bin/quorvel-tray' \
  '-rwxr-xr-x ./usr/bin/quorvel-console.sh' \
  '-rw-r--r-- ./usr/share/applications/quorvel-tray.desktop' \
  '-rw-r--r-- ./usr/share/icons/hicolor/22x22/apps/quorvel.png' \
  '-rw-r--r-- ./usr/lib/systemd/user/quorvel.service' \
  '-rw-r--r-- ./usr/share/doc/quorvel/examples/quorvel.ini' \
  '-rw-r--r-- ./usr/share/doc/quorvel/copyright' \
  '-rw-r--r-- ./usr/share/man/man1/quorvel.1.gz' \
  '-rw-r--r-- ./usr/share/man/man5/quorvel.ini.5.gz'; do
  grep -qxF -- "$wanted" <<<"$contents" || fail "the package lacks $wanted; it holds:
$contents"
done

# Its dependencies come from the binaries (shlibdeps), not from a list kept by hand.
depends="$(dpkg-deb -f "$deb" Depends)"
for library in libjack libavahi-client3 libicu libgtk-3-0 libayatana-appindicator3-1 \
               librtmidi zlib1g libc6; do
  [[ "$depends" == *"$library"* ]] || fail "Depends lacks $library: $depends"
done
[[ "$(dpkg-deb -f "$deb" Package)" == quorvel ]] || fail "package name: $(dpkg-deb -I "$deb")"

# Lintian: no error (its warnings are printed for the record).
lintian_report="$(lintian --fail-on error "$deb" 2>&1)" ||
  fail "lintian found errors:
$lintian_report"
echo "lintian: ${lintian_report:-clean}"

# Installed into a throw-away root.
exec unshare --mount --propagation private -- bash -s "$deb" <<'INSIDE'
set -euo pipefail
deb="$1"
fail() { echo "FAIL: $*" >&2; exit 1; }
scratch="$(mktemp -d /tmp/quorvel-package-test-XXXXXX)"
mount -t tmpfs tmpfs "$scratch"
mkdir "$scratch/upper" "$scratch/work" "$scratch/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" \
  "$scratch/root"
root="$scratch/root"
for system in proc sys dev; do mount --rbind "/$system" "$root/$system"; done
mount -t tmpfs tmpfs "$root/tmp"
mount -t tmpfs tmpfs "$root/run"
cp "$deb" "$root/tmp/"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }

[[ ! -e "$root/usr/bin/quorvel" ]] || fail "quorvel is already installed on this machine"
in_root apt-get install -y -q "/tmp/$(basename "$deb")" >"$scratch/apt.log" 2>&1 ||
  fail "apt could not install the package: $(cat "$scratch/apt.log")"
in_root dpkg-query -W -f='${Status}\n' quorvel | grep -qx 'install ok installed' ||
  fail "dpkg does not list quorvel as installed"

help="$(in_root quorvel --help)" || fail "quorvel --help failed"
[[ "$help" == "Quorvel "*"Usage: quorvel [OPTION]"* ]] || fail "quorvel --help said: $help"

for page in /usr/share/man/man1/quorvel.1.gz /usr/share/man/man5/quorvel.ini.5.gz \
            /usr/share/man/man1/quorvel-tray.1.gz; do
  rendered="$(in_root env MANWIDTH=80 man --warnings -l "$page" 2>"$scratch/man.err")" ||
    fail "man -l $page failed: $(cat "$scratch/man.err")"
  [[ ! -s "$scratch/man.err" ]] || fail "man -l $page warned: $(cat "$scratch/man.err")"
  [[ "$rendered" == *NAME*quorvel* ]] || fail "man -l $page rendered: $rendered"
done
# The system's manual finds the pages by name too.
in_root env MANWIDTH=80 man 5 quorvel.ini | grep -q 'PORT KEYS' ||
  fail "man 5 quorvel.ini does not find the installed page"

in_root systemd-analyze verify /usr/lib/systemd/user/quorvel.service >"$scratch/verify.log" 2>&1 ||
  fail "systemd-analyze rejects the unit: $(cat "$scratch/verify.log")"
grep -qx 'ExecStart=/usr/bin/quorvel --daemon-internal' "$root/usr/lib/systemd/user/quorvel.service" ||
  fail "the unit does not start the installed engine"

in_root desktop-file-validate /usr/share/applications/quorvel-tray.desktop ||
  fail "the menu entry is not a valid desktop entry"
echo "installed in a throw-away root: --help, three manual pages, the unit and the menu entry work"
INSIDE
