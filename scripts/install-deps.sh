#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Quiet and quick when everything is present; runs apt-get only for what is missing.
set -euo pipefail

packages=(
  # toolchain and build
  g++ cmake make pkg-config ca-certificates
  # worker; PostgreSQL's parser as a library, which judges what a read-only connection may run, and
  # simdjson, which reads the parser's tree
  libpq-dev libcurl4-openssl-dev libpg-query-dev libsimdjson-dev
  # the app's sample database runs Debian's PostgreSQL server; tests: a throw-away PostgreSQL cluster,
  # GoogleTest, zlib for the gzip scenarios, openssl as a TLS peer
  postgresql postgresql-common libgtest-dev libgmock-dev zlib1g-dev openssl
  # tests: the worker through a connection pooler; fuzz targets built by clang with libFuzzer and sanitizers
  pgbouncer clang libclang-rt-dev
  # SSH tunnels: the OpenSSH client the app runs, and a throw-away OpenSSH server for the tests,
  # whose password logins a PAM stack of the test's own checks (pam_wrapper) and which resolves
  # host names of its own (nss_wrapper)
  openssh-client openssh-server libpam-wrapper libnss-wrapper
  # benchmarks compare against these clients
  postgresql-client curl
  # desktop host: GTK 3, WebKitGTK 4.1, the Secret Service client, Brotli, JSON
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev libbrotli-dev nlohmann-json3-dev libsodium-dev
  # updater: unpacking update archives; minisign signs the update tests' archives
  libarchive-dev minisign
  # desktop tests: a virtual display, a session bus with a keyring, the WebDriver of WebKitGTK
  xvfb xauth x11-utils xdotool xclip dbus gnome-keyring webkit2gtk-driver at-spi2-core
  # the page's browser tests and the grid benchmark drive Debian's Chromium
  chromium
  # the Debian package: icons rendered from the SVG, Depends from dpkg-shlibdeps, and its checks
  librsvg2-bin dpkg-dev desktop-file-utils appstream lintian
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$p")
done
# The front end builds with Node.js and npm; the machine's own Node.js is used when present.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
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
