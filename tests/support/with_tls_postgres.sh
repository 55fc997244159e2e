#!/usr/bin/env bash
# Runs a command beside a throw-away PostgreSQL cluster that speaks TLS with a
# certificate for localhost from a throw-away CA (openssl). Exports TLS_CA_FILE
# (that CA) and TLS_OTHER_CA_FILE (an unrelated CA) besides pg_virtualenv's PG*.
set -euo pipefail
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
chmod 755 "$dir"
cd "$dir"
quiet() { "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }; }
quiet openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Corvane test CA" -keyout ca.key -out ca.crt
quiet openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Another CA" -keyout other.key -out other-ca.crt
quiet openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout server.key -out server.csr
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > san.ext
quiet openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext -out server.crt
chmod 600 server.key
# As root, pg_virtualenv runs the server as postgres, which must own its key.
[ "$(id -u)" -eq 0 ] && chown postgres server.key server.crt
chmod 644 ca.crt other-ca.crt server.crt
export TLS_CA_FILE="$dir/ca.crt" TLS_OTHER_CA_FILE="$dir/other-ca.crt"
cd - >/dev/null
# pg_createcluster takes an "ssl" option as whether to use its own snakeoil
# certificate; TLS is turned on once the cluster runs (a reload suffices).
pg_virtualenv -t -o "ssl_cert_file=$dir/server.crt" -o "ssl_key_file=$dir/server.key" \
  bash -c 'psql -Xq -c "alter system set ssl = on" -c "select pg_reload_conf()" >/dev/null && exec "$@"' -- "$@"
