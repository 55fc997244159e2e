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

# pg_virtualenv gives a new cluster the first port no cluster of its own uses,
# so two clusters made at the same moment (ctest -j2) both take 5432 and one
# cannot bind. Each run takes a port of its own under a lock instead: one that
# nothing listens on and that no other run took in the last five minutes (its
# server may not be listening yet).
reserve_port() {
  local ledger=/tmp/corvane-pg-ports-$(id -u) now port
  exec 9>>"$ledger.lock"
  flock 9
  now=$(date +%s)
  touch "$ledger"
  awk -v now="$now" '$2 > now - 300' "$ledger" >"$ledger.new" && mv "$ledger.new" "$ledger"
  for port in $(seq 5432 5999); do
    grep -q "^$port " "$ledger" && continue
    [[ -e /var/run/postgresql/.s.PGSQL.$port ]] && continue
    (: >"/dev/tcp/127.0.0.1/$port") 2>/dev/null && continue
    echo "$port $now" >>"$ledger"
    exec 9>&-
    echo "$port"
    return 0
  done
  exec 9>&-
  echo "with_postgres.sh: no free port between 5432 and 5999" >&2
  return 1
}

PGPORT=$(reserve_port)
export PGPORT
exec pg_virtualenv -t -o ssl=off "$@"
