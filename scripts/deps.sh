#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test.
# Idempotent; needs root (or sudo).
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake pkg-config git ca-certificates
  libfmt-dev nlohmann-json3-dev libasio-dev libcurl4-openssl-dev libsodium-dev libarchive-dev
  libutf8proc-dev libbrotli-dev brotli libsecret-1-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  libayatana-appindicator3-dev libpng-dev libgtest-dev libgmock-dev libbenchmark-dev libssl-dev libcrypt-dev
  # run
  syncthing
  # tests
  xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools libglib2.0-bin minisign openssl chromium
  x11-utils xdotool imagemagick psmisc procps e2fsprogs time desktop-file-utils curl util-linux
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
# The page needs Node.js and npm. Debian's Node.js is older than the page accepts: then
# scripts/node-env.sh fetches a newer one with this npm into the project's .tools folder.
command -v npm >/dev/null 2>&1 || PACKAGES+=(nodejs npm)
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
