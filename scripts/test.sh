#!/usr/bin/env bash
# Installs, builds and runs every test. Usage: scripts/test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
jobs=$(nproc)

"$root/scripts/setup.sh"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j"$jobs"

# Every test talks only to loopback; in a fresh network namespace nothing can leak out.
ctest_cmd=(ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 600)
if unshare -n true 2>/dev/null; then
  unshare -n bash -c 'ip link set lo up && exec "$@"' _ "${ctest_cmd[@]}"
else
  "${ctest_cmd[@]}"
fi

# Fuzz the decoders for a bounded time where clang can build them.
if command -v clang++ >/dev/null 2>&1 && [ -d "$root/tests/fuzz" ]; then
  "$root/scripts/fuzz.sh" "${FUZZ_SECONDS:-20}"
fi
