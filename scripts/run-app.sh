#!/usr/bin/env bash
# Starts the desktop application. Without a display there is nothing to show:
# say how to get one instead of failing with GTK's own message.
set -euo pipefail
app=$1
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: run 'make run' from a desktop session (or under xvfb-run to try it headless)." >&2
  exit 1
fi
exec "$app"
