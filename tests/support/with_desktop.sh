#!/usr/bin/env bash
# Runs a command inside a throw-away desktop session: its own HOME and XDG
# folders, an Xvfb display, a D-Bus session bus and an unlocked Secret Service
# keyring. Everything lives under one temporary folder removed at exit. Works
# without a display and as root (CI). The exit status is the command's.
set -euo pipefail

if [[ $# -eq 0 ]]; then
  echo "usage: with_desktop.sh COMMAND [ARGS...]" >&2
  exit 2
fi
for tool in Xvfb dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool not found: install xvfb, dbus and gnome-keyring (scripts/install-deps.sh)" >&2
    exit 1
  fi
done

root=$(mktemp -d -t corvane-desktop.XXXXXX)
xvfb_pid=
cleanup() {
  if [[ -n $xvfb_pid ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  # A web process of the app may still be writing its shader cache for a moment
  # after the app ended; a folder left in /tmp does not change the test's result.
  for _ in $(seq 50); do
    rm -rf "$root" 2>/dev/null && return 0
    sleep 0.1
  done
  rm -rf "$root" || echo "with_desktop.sh: could not remove $root" >&2
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

export HOME=$root/home
export XDG_CONFIG_HOME=$root/config
export XDG_DATA_HOME=$root/data
export XDG_CACHE_HOME=$root/cache
export XDG_RUNTIME_DIR=$root/runtime
export TMPDIR=$root/tmp
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"
chmod 700 "$XDG_RUNTIME_DIR"

# Xvfb picks a free display number itself and writes it to the given descriptor.
# -noreset: by default the server starts over whenever its last client leaves,
# and a program connecting at that moment (an app while xdotool polls) cannot
# open the display.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -nolisten unix-abstract -noreset 3>"$root/display" \
  >"$root/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 200); do
  [[ -s $root/display ]] && break
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then
    echo "Xvfb did not start:" >&2
    cat "$root/xvfb.log" >&2
    exit 1
  fi
  sleep 0.05
done
if [[ ! -s $root/display ]]; then
  echo "Xvfb gave no display number" >&2
  exit 1
fi
export DISPLAY=:$(head -n1 "$root/display")
export GDK_BACKEND=x11
# No accessibility bus in the throw-away session; without this GTK waits for one.
export NO_AT_BRIDGE=1
# Xvfb has no GPU: any OpenGL runs in software. (Without a render node the app
# paints without compositing anyway.)
export LIBGL_ALWAYS_SOFTWARE=1
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

# Without --unlock the keyring wants a password prompt and every store fails.
# The daemon forks and lives as long as the session bus.
status=0
dbus-run-session -- sh -c '
  printf "corvane-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"' with_desktop "$@" || status=$?
exit "$status"
