#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Quiet and quick when everything is present; runs apt-get only for what is missing.
set -euo pipefail

packages=(
  # toolchain and build
  g++ cmake make pkg-config ca-certificates
  # worker
  libpq-dev libcurl4-openssl-dev
  # tests: a throw-away PostgreSQL cluster, GoogleTest, zlib for the gzip scenarios, openssl as a TLS peer
  postgresql postgresql-common libgtest-dev libgmock-dev zlib1g-dev openssl
  # benchmarks compare against these clients
  postgresql-client curl
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Install them as root: apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
