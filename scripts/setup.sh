#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, then the pinned npm test tools.
# Usage: scripts/setup.sh [--app | --npm]   (--app: only what building the app needs; --npm:
# only node and the pinned npm tools; idempotent, installs only what is missing)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
app_only=0
npm_only=0
[ "${1:-}" = "--app" ] && app_only=1
[ "${1:-}" = "--npm" ] && npm_only=1

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates openssl
  nlohmann-json3-dev libopus-dev
  libboost-dev libssl-dev libglib2.0-dev libnice-dev libsrtp2-dev libusrsctp-dev
  juce-modules-source libasound2-dev libjack-jackd2-dev libx11-dev libxrandr-dev libxinerama-dev
  libxcursor-dev libxext-dev libfreetype-dev libfontconfig1-dev
)
[ "$npm_only" -eq 1 ] && packages=(ca-certificates)
if [ "$app_only" -eq 0 ]; then
  # The tests: GoogleTest, a loopback-only namespace with nftables for packet loss, Chromium,
  # and a display and an audio device for the app.
  [ "$npm_only" -eq 0 ] && packages+=(libgtest-dev iproute2 nftables clang chromium xvfb jackd2 xdotool xclip x11-utils imagemagick)
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi
if [ "${LUMBRANE_WANT_XVFB:-0}" = "1" ]; then
  packages+=(xvfb)
fi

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

[ "$app_only" -eq 1 ] && exit 0

# npm test tools, exactly as locked.
stamp="$root/tools/node_modules/.lumbrane-lock"
if [ ! -f "$stamp" ] || ! cmp -s "$root/tools/package-lock.json" "$stamp"; then
  (cd "$root/tools" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$root/tools/package-lock.json" "$stamp"
fi
