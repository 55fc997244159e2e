#!/usr/bin/env bash
# Runs a command with a throw-away PostgreSQL cluster of its own: pg_virtualenv
# creates it in a temporary folder, exports PGHOST, PGPORT, PGUSER, PGPASSWORD
# and PGDATABASE, and drops it afterwards. TLS is off, so that a connection that
# requires it is refused.
set -euo pipefail
if ! command -v pg_virtualenv >/dev/null; then
  echo "pg_virtualenv not found: install postgresql and postgresql-common (scripts/install-deps.sh)" >&2
  exit 1
fi
exec pg_virtualenv -t -o ssl=off "$@"
