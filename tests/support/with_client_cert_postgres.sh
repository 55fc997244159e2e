#!/usr/bin/env bash
# Runs a command beside a throw-away PostgreSQL cluster that lets the role
# cert_user in over TLS only with a client certificate from its own CA
# (pg_hba "hostssl ... cert"). Exports, besides pg_virtualenv's PG*:
#   TLS_CA_FILE                          the CA of the server's and the clients' certificates
#   CLIENT_CERT_FILE, CLIENT_KEY_FILE    cert_user's certificate and key
#   CLIENT_ENCRYPTED_KEY_FILE            the same key, encrypted with CLIENT_KEY_PASSPHRASE
#   STRANGER_CERT_FILE, STRANGER_KEY_FILE  a certificate for cert_user from another CA
set -euo pipefail
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
chmod 755 "$dir"
cd "$dir"
quiet() { "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }; }
quiet openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Corvane test CA" -keyout ca.key -out ca.crt
quiet openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Another CA" -keyout other-ca.key -out other-ca.crt
quiet openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout server.key -out server.csr
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > san.ext
quiet openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext -out server.crt
# The client's name is the certificate's CN, which "cert" authentication compares with the role.
quiet openssl req -newkey rsa:2048 -nodes -subj "/CN=cert_user" -keyout client.key -out client.csr
quiet openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -out client.crt
passphrase="correct horse"
quiet openssl pkey -in client.key -aes256 -passout "pass:$passphrase" -out client-encrypted.key
quiet openssl req -newkey rsa:2048 -nodes -subj "/CN=cert_user" -keyout stranger.key -out stranger.csr
quiet openssl x509 -req -in stranger.csr -CA other-ca.crt -CAkey other-ca.key -CAcreateserial -days 2 -out stranger.crt
# libpq refuses a key its group or others may read.
chmod 600 server.key client.key client-encrypted.key stranger.key
[ "$(id -u)" -eq 0 ] && chown postgres server.key server.crt ca.crt
chmod 644 ca.crt server.crt client.crt stranger.crt
export TLS_CA_FILE="$dir/ca.crt" CLIENT_CERT_FILE="$dir/client.crt" CLIENT_KEY_FILE="$dir/client.key" \
  CLIENT_ENCRYPTED_KEY_FILE="$dir/client-encrypted.key" CLIENT_KEY_PASSPHRASE="$passphrase" \
  STRANGER_CERT_FILE="$dir/stranger.crt" STRANGER_KEY_FILE="$dir/stranger.key"
cd - >/dev/null
# TLS and the certificate rule are turned on once the cluster runs (a reload
# suffices); the rule goes first in pg_hba.conf so that no password rule
# lets cert_user in.
pg_virtualenv -t -o "ssl_cert_file=$dir/server.crt" -o "ssl_key_file=$dir/server.key" -o "ssl_ca_file=$dir/ca.crt" \
  bash -c '
    set -e
    hba=$(psql -XAtq -c "show hba_file")
    { printf "hostssl all cert_user 127.0.0.1/32 cert\nhostssl all cert_user ::1/128 cert\nhost all cert_user all reject\n"; cat "$hba"; } > "$hba.new"
    cat "$hba.new" > "$hba" && rm "$hba.new"
    psql -Xq -c "create role cert_user login" -c "alter system set ssl = on" -c "select pg_reload_conf()" >/dev/null
    exec "$@"' -- "$@"
