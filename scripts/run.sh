#!/usr/bin/env bash
# Installs what the app needs, builds it and starts it.
# Usage: scripts/run.sh [--xvfb]   (--xvfb: run on a virtual display when there is no real one)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-app"
xvfb=0
[ "${1:-}" = "--xvfb" ] && xvfb=1

LUMBRANE_WANT_XVFB=$xvfb "$root/scripts/setup.sh" --app
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMBRANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target LumbraneVeltor_Standalone
app="$build/plugin/LumbraneVeltor_artefacts/RelWithDebInfo/Standalone/Lumbrane Veltor"

has_sound_card() {
  [ -r /proc/asound/cards ] && ! grep -q "no soundcards" /proc/asound/cards && [ -s /proc/asound/cards ]
}
if ! has_sound_card && ! { command -v jack_lsp >/dev/null 2>&1 && jack_lsp >/dev/null 2>&1; }; then
  echo "run: no sound card here; the app starts without an audio device. For a virtual one, start" \
    "'jackd -d dummy -r 48000 -p 256 &' (Debian package jackd2) before this script."
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  if [ "$xvfb" -eq 1 ]; then
    # Tall enough for the window with every section open (the editor alone grows to about
    # 1300 pixels) from where it first opens, centred on the screen.
    exec xvfb-run -a -s "-screen 0 1280x2048x24" "$app"
  fi
  echo "run: no display to open the window on; run this on a desktop, or 'scripts/run.sh --xvfb' for a virtual one."
  exit 1
fi
exec "$app"
