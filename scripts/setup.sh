#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, then the pinned npm test tools.
# Usage: scripts/setup.sh   (idempotent; installs only what is missing)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates openssl iproute2
  libgtest-dev nlohmann-json3-dev libopus-dev
  libboost-dev libssl-dev libglib2.0-dev libnice-dev libsrtp2-dev libusrsctp-dev
  clang chromium
)
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

# npm test tools, exactly as locked.
stamp="$root/tools/node_modules/.lumbrane-lock"
if [ ! -f "$stamp" ] || ! cmp -s "$root/tools/package-lock.json" "$stamp"; then
  (cd "$root/tools" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$root/tools/package-lock.json" "$stamp"
fi
