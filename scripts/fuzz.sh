#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
# Usage: scripts/fuzz.sh [seconds-per-target]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
build="$root/build-fuzz"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLUMBRANE_FUZZ=ON -DLUMBRANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzz_targets

shopt -s nullglob
for target in "$build"/tests/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus="$build/corpus-$name"
  mkdir -p "$corpus"
  options=(-artifact_prefix="$build/")
  dict="$root/tests/fuzz/$name.dict"
  [ -f "$dict" ] && options+=(-dict="$dict")
  # Read-only seed folders after the target's own corpus: its seeds and the fixtures it reads.
  seeds=()
  [ -d "$root/tests/fuzz/seeds/$name" ] && seeds+=("$root/tests/fuzz/seeds/$name")
  [ "$name" = fuzz_sdp ] && seeds+=("$root/tests/fixtures/sdp")
  # A saved state must never make the framework's reader allocate far beyond its own size:
  # one allocation past the limit is a crash.
  # An input that runs this long is a hang, not a slow machine.
  limits=(-rss_limit_mb=2048 -timeout=25)
  [ "$name" = fuzz_state_blob ] && limits=(-rss_limit_mb=1024 -malloc_limit_mb=64 -timeout=25)
  echo "fuzz: $name for ${seconds}s"
  "$target" -max_total_time="$seconds" "${limits[@]}" -max_len=65536 "${options[@]}" "$corpus" "${seeds[@]}" \
    2>"$build/$name.log" || { tail -n 40 "$build/$name.log"; exit 1; }
  # libFuzzer's closing statistics: how many inputs ran, and how fast.
  grep -E "^(Done|#[0-9]+.*DONE)" "$build/$name.log" | tail -n 1 || true
done
