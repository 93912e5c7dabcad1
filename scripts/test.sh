#!/usr/bin/env bash
# Installs, builds and runs every test. Usage: [JOBS=n] scripts/test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
jobs=${JOBS:-$(nproc)}

"$root/scripts/setup.sh"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j"$jobs"

# Every test talks only to loopback; in a fresh network namespace nothing can leak out.
loopback_only() {
  if unshare -n true 2>/dev/null; then
    unshare -n bash -c 'ip link set lo up && exec "$@"' _ "$@"
  else
    "$@"
  fi
}

loopback_only ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 600

# The room stress run again under ThreadSanitizer, in a build of its own holding only what it
# links. Any report fails the command.
tsan_builds() {
  local probe ok=1
  probe=$(mktemp -d)
  printf '#include <thread>\nint main() { std::thread t([] {}); t.join(); }\n' >"$probe/probe.cpp"
  if "${CXX:-c++}" -std=c++20 -fsanitize=thread -pthread "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1; then
    ok=0
  fi
  rm -rf "$probe"
  return $ok
}

if tsan_builds; then
  tsan_build="$root/build-tsan"
  started=$SECONDS
  cmake -S "$root" -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMBRANE_SANITIZE=thread >/dev/null
  cmake --build "$tsan_build" -j"$jobs" --target room_stress_tests
  echo "tsan: built in $((SECONDS - started)) s"

  export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 suppressions=$root/tests/stress/tsan.supp"
  log="$tsan_build/room_stress.log"
  started=$SECONDS
  status=0
  loopback_only timeout -k 10 600 "$tsan_build/tests/room_stress_tests" >"$log" 2>&1 || status=$?
  # Some kernels randomise mmap more than ThreadSanitizer's fixed memory layout allows.
  if [ "$status" -ne 0 ] && grep -q "unexpected memory mapping" "$log"; then
    echo "tsan: this kernel's address randomisation does not suit ThreadSanitizer; running under setarch -R"
    status=0
    loopback_only timeout -k 10 600 setarch "$(uname -m)" -R "$tsan_build/tests/room_stress_tests" >"$log" 2>&1 \
      || status=$?
  fi
  if [ "$status" -ne 0 ]; then
    cat "$log"
    echo "tsan: room stress run failed (exit $status); log in $log"
    exit 1
  fi
  grep -h "^room stress" "$log" || true
  echo "tsan: room stress run passed in $((SECONDS - started)) s"
else
  echo "tsan: skipped, ${CXX:-c++} cannot build with -fsanitize=thread"
fi

# Fuzz every parser of outside input for a bounded time where clang can build them.
if command -v clang++ >/dev/null 2>&1 && [ -d "$root/tests/fuzz" ]; then
  "$root/scripts/fuzz.sh" "${FUZZ_SECONDS:-8}"
fi
