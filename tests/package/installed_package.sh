#!/usr/bin/env bash
# Installs the built Debian package on this machine with apt-get, checks the
# installed layout, runs the given test command against the installed app,
# then removes the package and checks that nothing it installed is left.
# Installing on the machine itself needs root: CI runs as root on a throw-away
# machine; anywhere else the test is skipped (exit 77). The package is removed
# however the run ends.
#   installed_package.sh DEB_DIR COMMAND [ARGS...]
set -euo pipefail

deb_dir=$1
shift
if [[ $(id -u) -ne 0 ]]; then
  echo "SKIPPED: installing the package on this machine needs root (CI runs as root on a throw-away machine)"
  exit 77
fi
shopt -s nullglob
debs=("$deb_dir"/corvane_*.deb)
if [[ ${#debs[@]} -ne 1 ]]; then
  echo "expected one corvane_*.deb in $deb_dir, found ${#debs[@]}" >&2
  exit 1
fi
deb=$(realpath "${debs[0]}")

installed() { [[ $(dpkg-query -W -f='${db:Status-Status}' corvane 2>/dev/null) == installed ]]; }
if installed; then
  echo "corvane is already installed on this machine; leaving it alone (remove it to run this test)" >&2
  exit 1
fi

apt_get() {
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 -y -qq --no-install-recommends "$@"
}

work=$(mktemp -d -t corvane-package.XXXXXX)
cleanup() {
  if installed || dpkg-query -W corvane >/dev/null 2>&1; then
    apt_get purge corvane >/dev/null 2>&1 || dpkg --purge corvane >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

apt_get install "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "apt-get install $deb"; }
installed || fail "apt-get install left corvane not installed"
dpkg-query -L corvane >"$work/files"

# The layout: the command in /usr/bin, the worker only in its own folder.
[[ -x /usr/bin/corvane ]] || fail "/usr/bin/corvane is not an executable"
[[ -x /usr/libexec/corvane/sidecar ]] || fail "/usr/libexec/corvane/sidecar is not an executable"
[[ ! -e /usr/bin/sidecar ]] || fail "the worker lies in /usr/bin"
[[ -x /usr/libexec/corvane/corvane-askpass ]] || fail "/usr/libexec/corvane/corvane-askpass is not an executable"
version=$(/usr/bin/corvane --version)
[[ $version == "Corvane 0.4.0" ]] || fail "corvane --version printed '$version'"
for path in /usr/share/applications/dev.corvane.app.desktop /usr/share/metainfo/dev.corvane.app.metainfo.xml \
  /usr/share/icons/hicolor/scalable/apps/dev.corvane.app.svg /usr/share/icons/hicolor/48x48/apps/dev.corvane.app.png \
  /usr/share/icons/hicolor/128x128/apps/dev.corvane.app.png /usr/share/icons/hicolor/256x256/apps/dev.corvane.app.png \
  /usr/share/man/man1/corvane.1.gz /usr/share/doc/corvane/copyright; do
  [[ -f $path ]] || fail "$path is not installed"
done
ls -A /usr/libexec/corvane >"$work/helper-folder-before"

"$@"

# The run wrote nothing under /usr: the package's files are as installed and
# the worker's folder holds nothing new.
dpkg --verify corvane || fail "files of the package changed while the app ran"
ls -A /usr/libexec/corvane | diff "$work/helper-folder-before" - || fail "the app wrote into /usr/libexec/corvane"

apt_get remove corvane >"$work/remove.log" 2>&1 || { cat "$work/remove.log" >&2; fail "apt-get remove corvane"; }
! installed || fail "apt-get remove left corvane installed"
# Nothing the package installed is left: no file, and no empty folder that no
# other package owns (dpkg keeps shared and non-empty folders, rightly).
left=0
while IFS= read -r path; do
  [[ $path == /. ]] && continue
  if [[ -d $path && ! -L $path ]]; then
    if [[ -z $(ls -A "$path") ]] && ! dpkg-query -S "$path" >/dev/null 2>&1; then
      echo "left behind: the empty folder $path" >&2
      left=1
    fi
  elif [[ -e $path || -L $path ]]; then
    echo "left behind: $path" >&2
    left=1
  fi
done <"$work/files"
[[ $left -eq 0 ]] || fail "removing the package left files behind"
echo "installed, ran and removed $deb cleanly"
