#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Idempotent: prints nothing and installs nothing when all is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache mold pkg-config git
  libsqlite3-dev sqlite3 nlohmann-json3-dev libfmt-dev libspdlog-dev libssl-dev
  libpcre2-dev uuid-dev libutfcpp-dev libpng-dev zlib1g-dev libcpp-httplib-dev libyaml-dev libtomlplusplus-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth dbus-x11
  bash curl jq libcurl4-openssl-dev python3
  libsodium-dev
  clangd
  libzip-dev
  lsof
  libfuse3-dev fuse3
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# The real-CLI tests install the agent CLIs with npm; Debian's Node.js and npm
# only when no npm is present (a Node.js from elsewhere brings its own).
if ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q >/dev/null
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null
